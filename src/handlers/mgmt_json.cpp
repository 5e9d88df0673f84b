/*
 * Translates between JSON values and the request and response structs of the handlers. Each reader
 * first gets an object through asObject, then looks its members up by name through stringMember or
 * intMember, and returns the first error instead of a partly filled struct. The readers check JSON
 * types only; whether a value makes sense is left to the caller, and unknown members are ignored.
 * The writers build a new object from their arguments, and the one for a conflict reuses the one
 * for a version. No state is kept between calls.
 */
#include "handlers/mgmt_json.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace kivo::handlers {

namespace json = boost::json;

namespace {

// Folds only the letters A to Z; all other bytes must match exactly, so the result does not depend
// on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// The body as an object; JSON null reads as an empty object.
Result<const json::object*> asObject(const json::value& v) {
  // Static because the caller gets a pointer to it after this function returns. In the other
  // successful case the pointer leads into v, so v must outlive its use.
  static const json::object empty;
  if (v.is_null()) return &empty;
  if (!v.is_object()) return fail(std::string("cannot read a JSON ") + kindName(v) + " as an object");
  return &v.get_object();
}

// The member matching `name` without regard to letter case; when several match, the
// last one, as a decoder assigning members in order would. Null counts as absent.
const json::value* member(const json::object& o, std::string_view name) {
  const json::value* found = nullptr;
  for (const auto& kv : o)
    if (equalFold(kv.key(), name)) found = &kv.value();
  // Null is tested after the search, so a later null hides an earlier value:
  // {"name":"a","NAME":null} reads as absent, not as "a".
  if (found && found->is_null()) return nullptr;
  return found;
}

// Has three outcomes: an error for a wrong type, an empty optional for an absent or null member,
// and otherwise a copy of the string, which may be empty.
Result<std::optional<std::string>> stringMember(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string())
    return fail("member \"" + std::string(name) + "\" must be a string, not a " + kindName(*v));
  return std::optional<std::string>(std::string(v->get_string()));
}

// Accepts only numbers stored as int64. A value parsed as a double, such as 5.0, or one too large
// for int64 gives an error rather than being rounded or wrapped.
Result<std::optional<std::int64_t>> intMember(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (!v) return std::optional<std::int64_t>{};
  if (v->is_int64()) return std::optional<std::int64_t>(v->get_int64());
  return fail("member \"" + std::string(name) + "\" must be an integer");
}

}  // namespace

// Absent and null members become empty strings, so the caller cannot tell them from members sent
// as "".
Result<SetupRequest> readSetupRequest(const json::value& v) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  SetupRequest r;
  auto token = stringMember(**o, "token");
  if (!token) return fail(token.error());
  auto mode = stringMember(**o, "mode");
  if (!mode) return fail(mode.error());
  auto secret = stringMember(**o, "storage_secret");
  if (!secret) return fail(secret.error());
  r.token = token->value_or("");
  r.mode = mode->value_or("");
  r.storageSecret = secret->value_or("");
  return r;
}

// Keeps the optionals, unlike the other readers: {"device_name":""} yields a present empty string,
// while {} or a null member yields no value.
Result<NodeConfigPatch> readNodeConfigPatch(const json::value& v) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  NodeConfigPatch p;
  auto name = stringMember(**o, "device_name");
  if (!name) return fail(name.error());
  auto type = intMember(**o, "device_type");
  if (!type) return fail(type.error());
  p.deviceName = *name;
  p.deviceType = *type;
  return p;
}

Result<BucketMetaRequest> readBucketMetaRequest(const json::value& v) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  BucketMetaRequest r;
  // Pairs each member name with the address of its field in r, so a new string field needs only
  // one more entry. The order decides which error is reported when several members have a wrong
  // type.
  for (auto [name, field] : {std::pair<const char*, std::string*>{"name", &r.name},
                             {"icon", &r.icon},
                             {"label", &r.label}}) {
    auto s = stringMember(**o, name);
    if (!s) return fail(s.error());
    *field = s->value_or("");
  }
  return r;
}

// A missing id is no error here; it arrives as an empty string.
Result<ResolveConflictRequest> readResolveConflictRequest(const json::value& v) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  auto s = stringMember(**o, "winner_version_id");
  if (!s) return fail(s.error());
  return ResolveConflictRequest{s->value_or("")};
}

json::object toJSON(const SetupStatus& s) {
  json::object o;
  o["setup_complete"] = s.setupComplete;
  o["has_token"] = s.hasToken;
  o["has_storage_secret"] = s.hasStorageSecret;
  o["has_signaling_url"] = s.hasSignalingURL;
  return o;
}

json::object storageInfoJSON(std::string_view secret) {
  json::object o;
  o["storage_secret"] = secret;
  return o;
}

json::object toJSON(const NodeConfigPublic& n) {
  json::object o;
  o["node_id"] = n.nodeID;
  o["port"] = n.port;
  o["management_port"] = n.managementPort;
  o["device_name"] = n.deviceName;
  o["device_type"] = n.deviceType;
  o["data_dir"] = n.dataDir;
  return o;
}

// All three parameters have the same type, so swapped arguments would still compile; the order is
// icon, label, name.
json::object bucketMetaJSON(std::string_view icon, std::string_view label, std::string_view name) {
  json::object o;
  o["icon"] = icon;
  o["label"] = label;
  o["name"] = name;
  return o;
}

// Multi-word keys are camelCase here, whereas the other writers use snake_case. The time goes out
// as RFC 3339 text, not as a number of milliseconds.
json::object toJSON(const SearchResultRow& r) {
  json::object o;
  o["bucket"] = r.bucket;
  o["bucketId"] = r.bucketID;
  o["key"] = r.key;
  o["size"] = r.size;
  o["etag"] = r.etag;
  o["contentType"] = r.contentType;
  o["lastModified"] = rfc3339UTCFromMillis(r.createdWallMs);
  return o;
}

json::object toJSON(const StorageUsage& u) {
  json::object o;
  o["data_dir"] = u.dataDir;
  o["disk_total_bytes"] = u.diskTotalBytes;
  o["disk_free_bytes"] = u.diskFreeBytes;
  o["data_used_bytes"] = u.dataUsedBytes;
  return o;
}

json::object toJSON(const ProgressItem& p) {
  json::object o;
  o["bucket"] = p.bucket;
  o["key"] = p.key;
  o["version_id"] = p.versionID;
  o["content_hash"] = p.contentHash;
  o["size"] = p.size;
  o["received"] = p.received;
  return o;
}

json::object toJSON(const store::Version& v) {
  json::object o;
  o["bucket"] = v.Bucket;
  o["key"] = v.Key;
  o["version_id"] = v.VersionID;
  o["hlc"] = v.HLC;
  o["author_node"] = v.AuthorNode;
  o["content_hash"] = v.ContentHash;
  o["size"] = v.Size;
  o["content_type"] = v.ContentType;
  o["etag"] = v.ETag;
  o["deleted"] = v.Deleted;
  // An empty list is written as null, not as [], so readers of this member must accept both null
  // and an array.
  if (v.Predecessor.empty()) {
    o["predecessor"] = nullptr;
  } else {
    json::array preds;
    for (const auto& id : v.Predecessor) preds.emplace_back(id);
    o["predecessor"] = std::move(preds);
  }
  o["created_wall"] = v.CreatedWall;
  o["is_current"] = v.IsCurrent;
  return o;
}

// With no siblings this writes an empty array, never null, unlike the predecessor list of a
// version.
json::object toJSON(const store::Conflict& c) {
  json::object o;
  o["bucket"] = c.Bucket;
  o["key"] = c.Key;
  json::array sib;
  for (const auto& v : c.Siblings) sib.emplace_back(toJSON(v));
  o["siblings"] = std::move(sib);
  return o;
}

std::string rfc3339UTCFromMillis(std::int64_t ms) {
  using namespace std::chrono;
  // Floor division so times before 1970 still get a fraction in [0, 1000).
  std::int64_t secs = ms / 1000, frac = ms % 1000;
  // Integer division truncates toward zero: -1 ms gives secs 0 and frac -1, which this turns into
  // secs -1 and frac 999, printed as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  sys_seconds tp{seconds{secs}};
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // Whole seconds get no fraction, and trailing zeros are dropped: 1500 ms gives ".500", then
  // ".5", so the text is 1970-01-01T00:00:01.5Z. As frac is not zero, the trimming loop stops at a
  // digit before it reaches the dot.
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

}  // namespace kivo::handlers
