// Node settings: the public part of the configuration and the device profile edit.
#include <boost/asio/ip/address.hpp>

#include "core/text.hpp"
#include "mgmt/management.hpp"
#include "http/util.hpp"
#include "mgmt/reply.hpp"
#include "nodecfg/config.hpp"

namespace kivo::mgmt {

namespace {

NodeConfigPublic publicOf(const nodecfg::Data& d) {
  // The values are matched to the members of NodeConfigPublic by position. Many neighbours are
  // strings, so a changed order there would compile and put values under the wrong names. Of the
  // S3 credentials only their presence is passed on.
  return NodeConfigPublic{d.NodeID,      d.Port,        d.ManagementPort,          d.DeviceName,
                          d.DeviceType,  d.DataDir,     d.S3Host,                  d.CorsOrigins,
                          !d.S3Credentials.empty()};
}

// s3_host: empty (all interfaces) or one IP address.
bool validListenHost(std::string_view h) {
  // Empty is let through first because make_address does not accept an empty string.
  if (h.empty()) return true;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(h), ec);
  return !ec;
}

// An origin as browsers send it: scheme://host[:port], nothing after.
bool validOrigin(std::string_view o) {
  std::string_view rest;
  if (o.starts_with("http://")) rest = o.substr(7);
  else if (o.starts_with("https://")) rest = o.substr(8);
  else return false;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  return !rest.empty() && rest.find_first_of("/?#@ ") == std::string_view::npos;
}

}  // namespace

void GetNodeConfig(Context& ctx, http::ResponseWriter& w, http::Request&) {
  WriteJSONReply(w, 200, toJSON(publicOf(ctx.cfg->Snapshot())));
}

void PatchNodeConfig(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  // All given fields are checked before Update is called, so one bad field refuses the whole patch
  // and no part of it is saved.
  auto body = http::DecodeJSON(r);
  if (!body) return WriteJSONDecodeError(w, body.error());
  auto patch = readNodeConfigPatch(*body);
  if (!patch) return WriteJSONError(w, 400, "invalid JSON: " + patch.error().message());

  std::optional<std::string> name;
  if (patch->deviceName) {
    name = std::string(text::trimSpace(*patch->deviceName));
    // The trimmed name is checked, so spaces around it do not count towards the length limit, and
    // the same trimmed text is saved below.
    if (auto problem = deviceNameProblem("device_name", *name)) return WriteJSONError(w, 400, *problem);
  }
  if (patch->deviceType) {
    if (auto problem = deviceTypeProblem("device_type", *patch->deviceType)) return WriteJSONError(w, 400, *problem);
  }
  if (patch->s3Host) {
    *patch->s3Host = std::string(text::trimSpace(*patch->s3Host));
    if (!validListenHost(*patch->s3Host))
      return WriteJSONError(w, 400, "s3_host must be empty (all interfaces) or an IP address such as 127.0.0.1");
  }
  if (patch->corsOrigins) {
    for (const auto& o : *patch->corsOrigins)
      if (!validOrigin(o)) return WriteJSONError(w, 400, "cors_origins entries must look like https://host[:port]");
  }

  auto saved = ctx.cfg->Update([&](nodecfg::Data& d) {
    if (name) d.DeviceName = *name;
    if (patch->deviceType) d.DeviceType = *patch->deviceType;
    // Applied at the next start: the listener is bound once.
    if (patch->s3Host) d.S3Host = *patch->s3Host;
    // The given list replaces the stored one as a whole; entries are not merged.
    if (patch->corsOrigins) d.CorsOrigins = *patch->corsOrigins;
  });
  if (!saved) return WriteJSONError(w, 500, "failed to save config: " + saved.error().message());
  // The answer is read from the configuration again, so the client sees the settings as saved,
  // such as the trimmed name.
  GetNodeConfig(ctx, w, r);
}

}  // namespace kivo::mgmt
