/*
 * Builds the JSON text of one event in a single string, appending member after member. The type is
 * written unconditionally, so each later member can start with its own comma.
 */
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "uievents/hub.hpp"

namespace kivo::uievents {

std::string Event::json() const {
  std::string out;
  out.reserve(64 + Bucket.size() + Key.size() + VersionID.size() + ContentHash.size());
  out += "{\"type\":";
  text::appendJSONString(out, Type);
  // Only the value is escaped; name is copied as it is, so it must need no JSON escaping.
  auto str = [&](const char* name, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += name;
    out += "\":";
    text::appendJSONString(out, v);
  };
  auto num = [&](const char* name, std::int64_t v) {
    if (v == 0) return;
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(v);
  };
  str("action", Action);
  str("bucket", Bucket);
  str("key", Key);
  if (Deleted) out += ",\"deleted\":true";
  str("version_id", VersionID);
  str("content_hash", ContentHash);
  num("size", Size);
  num("received", Received);
  out += "}\n";
  return out;
}

}  // namespace kivo::uievents
