// S3 access keys and presigned links, managed from the local UI.
//
// A new key's secret is answered once, by the route that creates it; afterwards only
// the access key id is ever shown. Keys live in config.json (owner-only file), so they
// survive restarts and take effect on the next S3 request.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>

#include "core/bytes.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "mgmt/management.hpp"
#include "mgmt/reply.hpp"
#include "nodecfg/config.hpp"
#include "s3/sigv4.hpp"

namespace kivo::mgmt {

namespace json = boost::json;

namespace {

// n characters drawn from the 32- or 64-letter alphabet: both divide 256, so every
// letter is equally likely.
Result<std::string> randomText(std::size_t n, std::string_view alphabet) {
  auto raw = bytes::random(n);
  if (!raw) return fail(raw.error());
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = alphabet[static_cast<unsigned char>((*raw)[i]) % alphabet.size()];
  return out;
}

constexpr std::string_view kKeyLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kSecretLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

json::object keyList(const nodecfg::Data& d) {
  json::array keys;
  for (const auto& c : d.S3Credentials) keys.push_back(json::object{{"access_key", c.AccessKey}});
  return {{"credentials", std::move(keys)}, {"required", !d.S3Credentials.empty()}};
}

void ListS3Credentials(Context& ctx, http::ResponseWriter& w, http::Request&) {
  WriteJSONReply(w, 200, keyList(ctx.cfg->Snapshot()));
}

void CreateS3Credential(Context& ctx, http::ResponseWriter& w, http::Request&) {
  auto id = randomText(16, kKeyLetters);
  auto secret = randomText(40, kSecretLetters);
  if (!id || !secret) return WriteJSONError(w, 500, "no random source for a new key");
  nodecfg::S3Credential c{"KIVO" + *id, *secret};
  auto saved = ctx.cfg->Update([&](nodecfg::Data& d) { d.S3Credentials.push_back(c); });
  if (!saved) {
    // Memory keeps the key (Config's rule) but the user never saw it: take it back.
    (void)ctx.cfg->Update([&](nodecfg::Data& d) { std::erase(d.S3Credentials, c); });
    return WriteJSONError(w, 500, "failed to save config: " + saved.error().message());
  }
  logging::info("S3 access key created", {{"access_key", c.AccessKey}});
  if (auto sent = http::WriteJSON(w, 201, json::object{{"access_key", c.AccessKey}, {"secret_key", c.SecretKey}});
      !sent) {
    // The secret is shown only in this answer: tell the owner which key to delete.
    logging::warn("S3 access key created but its answer was not delivered",
                  {{"access_key", c.AccessKey}, {"err", sent.error()}});
  }
}

void DeleteS3Credential(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.param("access_key");
  bool found = false;
  auto saved = ctx.cfg->Update([&](nodecfg::Data& d) {
    found = std::erase_if(d.S3Credentials, [&](const nodecfg::S3Credential& c) { return c.AccessKey == id; }) > 0;
  });
  if (!found) return WriteJSONError(w, 404, "no such access key");
  if (!saved) return WriteJSONError(w, 500, "failed to save config: " + saved.error().message());
  logging::info("S3 access key deleted", {{"access_key", id}});
  w.writeHeader(204);
}

// POST {"bucket","key","method"?,"expires_seconds"?} -> {"url","expires_at"}: a link the
// UI can hand to the browser (an <img>, a download) without holding a secret itself.
// With no keys configured the S3 API is open and the link is a plain one.
void PresignS3(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  const json::object* o = body->if_object();
  if (!o) return WriteJSONError(w, 400, "invalid JSON: body must be an object");
  auto str = [&](std::string_view name) -> std::string {
    const json::value* v = http::findMemberCI(*o, name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const std::string bucket = str("bucket"), key = str("key");
  std::string method = str("method");
  if (method.empty()) method = "GET";
  if (bucket.empty()) return WriteJSONError(w, 400, "bucket is required");
  if (method != "GET" && method != "HEAD" && method != "PUT")
    return WriteJSONError(w, 400, "method must be GET, HEAD or PUT");
  std::int64_t expires = 900;
  if (const json::value* e = http::findMemberCI(*o, "expires_seconds")) {
    if (!e->is_int64() || e->get_int64() < 1 || e->get_int64() > 7 * 24 * 3600)
      return WriteJSONError(w, 400, "expires_seconds must be 1..604800");
    expires = e->get_int64();
  }
  auto link = PresignedS3Link(*ctx.cfg, method, "/" + bucket + (key.empty() ? "" : "/" + key),
                              std::chrono::seconds(expires), std::chrono::system_clock::now());
  const auto until = std::chrono::system_clock::now() + std::chrono::seconds(expires);
  WriteJSONReply(w, 200, json::object{{"url", link}, {"expires_at", s3::sigv4::amzDate(until)}});
}

}  // namespace

std::string PresignedS3Link(const nodecfg::Config& cfg, std::string_view method, std::string_view path,
                            std::chrono::seconds expires, std::chrono::system_clock::time_point now) {
  const nodecfg::Data d = cfg.Snapshot();
  // A listener on one address is reached there; on all interfaces (or loopback), the
  // browser on this machine reaches it at 127.0.0.1.
  std::string host = d.S3Host.empty() || d.S3Host == "0.0.0.0" || d.S3Host == "::" ? "127.0.0.1" : d.S3Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  host += ":" + d.Port;
  if (d.S3Credentials.empty()) return "http://" + host + s3::sigv4::uriEncode(path, true);
  s3::sigv4::PresignInput in{.method = std::string(method),
                             .host = host,
                             .path = std::string(path),
                             .accessKey = d.S3Credentials.front().AccessKey,
                             .secretKey = d.S3Credentials.front().SecretKey,
                             .now = now,
                             .expires = expires};
  return "http://" + host + s3::sigv4::presignTarget(in);
}

Status registerAccessRoutes(http::Router& router, Context& ctx) {
  using Op = void (*)(Context&, http::ResponseWriter&, http::Request&);
  struct Route {
    const char* method;
    const char* pattern;
    Op op;
  };
  static const Route routes[] = {
      {"GET", "/api/v1/s3/credentials", ListS3Credentials},
      {"POST", "/api/v1/s3/credentials", CreateS3Credential},
      {"DELETE", "/api/v1/s3/credentials/{access_key}", DeleteS3Credential},
      {"POST", "/api/v1/s3/presign", PresignS3},
  };
  for (const auto& rt : routes) {
    http::Handler h = [&ctx, op = rt.op](http::ResponseWriter& w, http::Request& r) { op(ctx, w, r); };
    if (auto st = router.handle(rt.method, rt.pattern, std::move(h)); !st) return st;
  }
  return ok();
}

}  // namespace kivo::mgmt
