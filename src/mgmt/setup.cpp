// First-time setup: status, setup in create or join mode, and the storage secret.
#include <string>

#include "core/text.hpp"
#include "mgmt/management.hpp"
#include "mgmt/reply.hpp"
#include "mgmt/setup_token.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "nodecfg/config.hpp"
#include "store/catalog.hpp"

namespace kivo::mgmt {

namespace {

SetupStatus statusOf(nodecfg::Config& cfg) {
  nodecfg::Data d = cfg.Snapshot();
  SetupStatus s;
  s.setupComplete = cfg.SetupComplete();
  s.hasToken = !d.SignalingToken.empty();
  s.hasStorageSecret = !d.StorageSecret.empty();
  s.hasSignalingURL = !d.SignalingURL.empty();
  return s;
}

// An error text with every occurrence of the given secrets blotted out, for logs:
// a mesh start error could quote a configured value, and the token and the storage
// secret must never reach a log.
std::string redact(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 10))
      text.replace(at, s.size(), "[redacted]");
  }
  return text;
}

}  // namespace

void GetSetupStatus(Context& ctx, http::ResponseWriter& w, http::Request&) {
  WriteJSONReply(w, 200, toJSON(statusOf(*ctx.cfg)));
}

void PostSetup(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  auto req = readSetupRequest(*body);
  if (!req) return WriteJSONError(w, 400, "invalid JSON: " + req.error().message());

  std::string token(text::trimSpace(req->token));
  if (token.empty()) return WriteJSONError(w, 400, "token is required");
  auto claims = parseTokenClaims(token);
  if (!claims) return WriteJSONError(w, 400, "invalid token: " + claims.error().message());

  std::string secret;
  if (req->mode == "join") {
    secret = std::string(text::trimSpace(req->storageSecret));
    for (char& c : secret)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (auto v = validateStorageSecret(secret); !v) return WriteJSONError(w, 400, v.error().message());
  } else if (req->mode != "create") {
    return WriteJSONError(w, 400, "mode must be 'create' or 'join'");
  }

  // A node that is set up keeps its storage group: a new secret (or group) here would
  // cut it off from every device it pairs with, at its next start, and leave its data
  // behind. The same request again (a client retrying after a lost answer) answers as
  // the first did and changes nothing.
  if (ctx.cfg->SetupComplete()) {
    nodecfg::Data d = ctx.cfg->Snapshot();
    const bool retry = d.SignalingToken == token && (req->mode == "create" || d.StorageSecret == secret);
    if (retry) {
      WriteJSONReply(w, 200, toJSON(statusOf(*ctx.cfg)));
      return;
    }
    logging::warn("setup refused: node already set up", {{"mode", req->mode}});
    return WriteJSONError(w, 409,
                          "node is already set up; setup does not replace its storage group (that would cut it off "
                          "from its devices and leave its data behind). To move this device to another group, stop "
                          "it and run kivo-node -leave-group, then set it up again");
  }

  if (req->mode == "create") {
    auto gen = generateStorageSecret();
    if (!gen) {
      logging::error("storage secret generation failed", {{"err", gen.error()}});
      return WriteJSONError(w, 500, "failed to generate secret");
    }
    secret = std::move(*gen);
  }

  std::string signalingURL(text::trimSpace(claims->signalingURL));
  auto saved = ctx.cfg->Update([&](nodecfg::Data& d) {
    d.SignalingToken = token;
    d.SignalingURL = signalingURL;
    d.NodeID = std::string(text::trimSpace(claims->nodeID));
    d.DeviceName = claims->deviceName;
    d.DeviceType = claims->deviceType;
    d.StorageSecret = secret;
  });
  if (!saved) return WriteJSONError(w, 500, "failed to save config: " + saved.error().message());
  // The open store stamps what it writes from now on (the default buckets below
  // included) with the id the mesh announces.
  if (ctx.store != nullptr) ctx.store->AdoptNodeID(ctx.cfg->Snapshot().NodeID);

  if (req->mode == "create" && ctx.store != nullptr) {
    if (auto seeded = ctx.store->SeedDefaultBuckets(); !seeded)
      return WriteJSONError(w, 500, "failed to seed default buckets: " + seeded.error().message());
  }

  if (ctx.onSetup) {
    if (auto started = ctx.onSetup(); !started)
      logging::warn("post-setup mesh start failed", {{"err", redact(started.error().message(), {token, secret})}});
  }
  logging::info("setup saved",
                {{"mode", req->mode}, {"node_id", claims->nodeID}, {"setup_complete", ctx.cfg->SetupComplete()}});
  WriteJSONReply(w, 200, toJSON(statusOf(*ctx.cfg)));
}

void GetStorageInfo(Context& ctx, http::ResponseWriter& w, http::Request&) {
  nodecfg::Data d = ctx.cfg->Snapshot();
  if (d.StorageSecret.empty()) return WriteJSONError(w, 404, "storage secret not set");
  WriteJSONReply(w, 200, storageInfoJSON(d.StorageSecret));
}

}  // namespace kivo::mgmt
