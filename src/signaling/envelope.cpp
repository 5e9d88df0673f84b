/*
 * Converts signaling messages between the Envelope struct and JSON text. Encoding adds members in
 * a fixed order and leaves out optional ones that hold nothing. Decoding starts from a default
 * Envelope and overwrites only the fields that the text supplies, so null and absent members give
 * the same result. The first member of the wrong type fails the whole decode.
 */
#include "signaling/envelope.hpp"

#include <boost/json.hpp>

namespace kivo::signaling {

namespace json = boost::json;

// decodeEnvelope does not call this, so a message with an unknown type still decodes; a caller
// that cares must test the type itself.
bool knownType(std::string_view type) {
  return type == TypePeerAnnounce || type == TypeOffer || type == TypeAnswer || type == TypeIce;
}

std::string encodeEnvelope(const Envelope& env) {
  json::object o;
  // Written even when empty, unlike the members below. Boost.JSON objects keep insertion order, so
  // the order of these statements is the order in the output.
  o["type"] = env.type;
  if (!env.fromNodeID.empty()) o["from_node_id"] = env.fromNodeID;
  if (!env.toNodeID.empty()) o["to_node_id"] = env.toNodeID;
  if (!env.deviceName.empty()) o["device_name"] = env.deviceName;
  if (env.deviceType != 0) o["device_type"] = env.deviceType;
  if (!env.sdp.empty()) o["sdp"] = env.sdp;
  if (env.ice) {
    json::object ice;
    ice["candidate"] = env.ice->candidate;
    // An unset optional is written as null rather than left out, and an empty string stays an
    // empty string, so decoding can tell the two apart.
    ice["sdpMid"] = env.ice->sdpMid ? json::value(*env.ice->sdpMid) : json::value(nullptr);
    ice["sdpMLineIndex"] = env.ice->sdpMLineIndex ? json::value(*env.ice->sdpMLineIndex) : json::value(nullptr);
    ice["usernameFragment"] = env.ice->usernameFragment ? json::value(*env.ice->usernameFragment) : json::value(nullptr);
    o["ice"] = std::move(ice);
  }
  return json::serialize(o);
}

namespace {

// A JSON null leaves the field as it is, like an absent member.
Status readString(const json::object& o, std::string_view name, std::string& out) {
  auto* p = o.if_contains(name);
  if (!p || p->is_null()) return ok();
  if (!p->is_string()) return fail("envelope: " + std::string(name) + " is not a string");
  out = std::string(p->get_string());
  return ok();
}

// Null and absent both leave out unset, while an empty JSON string sets it to an empty string.
Status readOptString(const json::object& o, std::string_view name, std::optional<std::string>& out) {
  auto* p = o.if_contains(name);
  if (!p || p->is_null()) return ok();
  if (!p->is_string()) return fail("envelope: " + std::string(name) + " is not a string");
  out = std::string(p->get_string());
  return ok();
}

}  // namespace

Result<Envelope> decodeEnvelope(std::string_view text) {
  boost::system::error_code ec;
  // With the error code overload, a syntax error arrives in ec instead of as an exception.
  json::value v = json::parse(text, ec);
  if (ec) return fail("envelope: " + ec.message());
  if (!v.is_object()) return fail("envelope: not a JSON object");
  const auto& o = v.get_object();
  Envelope env;
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"type", &env.type},
                             {"from_node_id", &env.fromNodeID},
                             {"to_node_id", &env.toNodeID},
                             {"device_name", &env.deviceName},
                             {"sdp", &env.sdp}}) {
    if (auto st = readString(o, name, *field); !st) return fail(st.error());
  }
  if (auto* p = o.if_contains("device_type"); p && !p->is_null()) {
    // Only integers are accepted: 3 passes, but 3.0 is parsed as a double and fails. Integers
    // above INT64_MAX are held as unsigned and are refused, not wrapped.
    if (p->is_int64()) env.deviceType = p->get_int64();
    else if (p->is_uint64() && p->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      env.deviceType = static_cast<std::int64_t>(p->get_uint64());
    else return fail("envelope: device_type is not an integer");
  }
  if (auto* p = o.if_contains("ice"); p && !p->is_null()) {
    if (!p->is_object()) return fail("envelope: ice is not an object");
    const auto& io = p->get_object();
    IceCandidate ice;
    if (auto st = readString(io, "candidate", ice.candidate); !st) return fail(st.error());
    if (auto st = readOptString(io, "sdpMid", ice.sdpMid); !st) return fail(st.error());
    if (auto st = readOptString(io, "usernameFragment", ice.usernameFragment); !st) return fail(st.error());
    if (auto* m = io.if_contains("sdpMLineIndex"); m && !m->is_null()) {
      // Starting at -1 lets a value of another kind, such as a string or 1.5, fail the range check
      // below with the same error as 65536.
      std::int64_t idx = -1;
      if (m->is_int64()) idx = m->get_int64();
      else if (m->is_uint64() && m->get_uint64() <= 65535) idx = static_cast<std::int64_t>(m->get_uint64());
      if (idx < 0 || idx > 65535) return fail("envelope: sdpMLineIndex is not an integer 0-65535");
      ice.sdpMLineIndex = static_cast<std::uint16_t>(idx);
    }
    // Set even when the ice object has no members, so an empty object gives a present candidate
    // with empty fields, while null gives none.
    env.ice = std::move(ice);
  }
  return env;
}

}  // namespace kivo::signaling
