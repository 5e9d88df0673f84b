/*
 * Translates between the management API's JSON bodies and its C++ types. The readers view the body
 * through asObject, fetch members with stringMember and intMember, and return the first failure as
 * text, so a caller gets either a complete request or an error. They check JSON types; apart from
 * the retention limits, value rules such as those for device names and types are separate
 * functions the readers do not call. The writers turn rows and records into JSON objects, and nest
 * by calling each other.
 */
#include "mgmt/json.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "http/util.hpp"

namespace kivo::mgmt {

namespace json = boost::json;

namespace {

// Used in error texts. The three numeric kinds share one word, because the client wrote a JSON
// number in each case.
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
  // Static because a pointer to it is returned; a local object would be gone by then. For a real
  // object the pointer leads into v, which must therefore outlive the result.
  static const json::object empty;
  if (v.is_null()) return &empty;
  if (!v.is_object()) return fail(std::string("cannot read a JSON ") + kindName(v) + " as an object");
  return &v.get_object();
}

// The member matching `name` without regard to letter case; when several match, the
// last one, as a decoder assigning members in order would. Null counts as absent.
const json::value* member(const json::object& o, std::string_view name) {
  const json::value* found = http::findMemberCI(o, name);
  if (found && found->is_null()) return nullptr;
  return found;
}

// Has three outcomes: a failure for a wrong type, an empty optional for an absent or null member,
// and otherwise a copy of the string, which may be "".
Result<std::optional<std::string>> stringMember(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string())
    return fail("member \"" + std::string(name) + "\" must be a string, not a " + kindName(*v));
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<std::int64_t>> intMember(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (!v) return std::optional<std::int64_t>{};
  // Boost.JSON stores an integer as int64 when it fits. So 3 passes, while 3.0 (a double),
  // 9223372036854775808 (a uint64) and "3" are refused.
  if (v->is_int64()) return std::optional<std::int64_t>(v->get_int64());
  return fail("member \"" + std::string(name) + "\" must be an integer");
}

// Reads a body whose members are all strings into `fields`, in the order given, so the
// first member of the wrong type is the one reported; absent members leave "".
Status readStringMembers(const json::value& v,
                         std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  // Fields before the failing one have already been assigned, so a caller must discard its target
  // on failure, as the readers below do.
  for (auto [name, field] : fields) {
    auto s = stringMember(**o, name);
    if (!s) return fail(s.error());
    *field = s->value_or("");
  }
  return ok();
}

json::value predecessorJSON(const std::vector<std::string>& ids) {
  // No predecessors is written as null, not as an empty array.
  if (ids.empty()) return nullptr;
  json::array preds;
  for (const auto& id : ids) preds.emplace_back(id);
  return preds;
}

}  // namespace

// Returns the message to show, starting with the caller's name for the field, or nothing when the
// name is acceptable. The UTF-8 test must precede the count, which relies on well-formed
// sequences.
std::optional<std::string> deviceNameProblem(std::string_view field, std::string_view name) {
  if (name.empty()) return std::string(field) + " must not be empty";
  if (!text::validUTF8(name)) return std::string(field) + " must be valid UTF-8";
  std::size_t chars = 0;
  // Counts code points by skipping continuation bytes (binary 10xxxxxx). For "é", bytes C3 A9, C3
  // counts and A9 does not, giving 1.
  for (char c : name) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (chars > kMaxDeviceNameChars)
    return std::string(field) + " must be at most " + std::to_string(kMaxDeviceNameChars) + " characters";
  return std::nullopt;
}

std::optional<std::string> deviceTypeProblem(std::string_view field, std::int64_t type) {
  if (type < 0 || type > 3) return std::string(field) + " must be 0..3";
  return std::nullopt;
}

// An absent token, mode or secret arrives as "", so the caller cannot tell it from one sent empty.
Result<SetupRequest> readSetupRequest(const json::value& v) {
  SetupRequest r;
  auto st = readStringMembers(v, {{"token", &r.token}, {"mode", &r.mode}, {"storage_secret", &r.storageSecret}});
  if (!st) return fail(st.error());
  return r;
}

// Members that are absent or null stay unset in the patch, which keeps "not sent" distinct from an
// empty string or 0.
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
  auto host = stringMember(**o, "s3_host");
  if (!host) return fail(host.error());
  p.s3Host = *host;
  // An empty array yields a set but empty list, unlike an absent or null member, which leaves
  // corsOrigins unset.
  if (const json::value* origins = member(**o, "cors_origins")) {
    if (!origins->is_array()) return fail("member \"cors_origins\" must be an array of strings");
    std::vector<std::string> list;
    for (const auto& e : origins->get_array()) {
      if (!e.is_string()) return fail("member \"cors_origins\" must be an array of strings");
      list.emplace_back(e.get_string());
    }
    p.corsOrigins = std::move(list);
  }
  return p;
}

Result<BucketMetaRequest> readBucketMetaRequest(const json::value& v) {
  BucketMetaRequest r;
  auto st = readStringMembers(v, {{"name", &r.name}, {"icon", &r.icon}, {"label", &r.label}});
  if (!st) return fail(st.error());
  // Looked up directly because member() would report null as absent, and here the two differ:
  // absent leaves retention unset, null gives a rule with no limits. The is_object test is needed
  // since a null body has passed the step above.
  const json::value* rule = v.is_object() ? http::findMemberCI(v.get_object(), "retention") : nullptr;
  if (rule == nullptr) return r;
  // Must come before the loop, whose field pointers lead into this rule. With {"noncurrent_days":
  // 30} the days become 30 and the version limit stays unset.
  r.retention.emplace();
  if (rule->is_null()) return r;
  if (!rule->is_object()) return fail(std::string("member \"retention\" must be an object, not a ") + kindName(*rule));
  for (auto [name, field] : {std::pair{"noncurrent_days", &r.retention->NoncurrentDays},
                             std::pair{"noncurrent_versions", &r.retention->MaxNoncurrent}}) {
    auto n = intMember(rule->get_object(), name);
    if (!n) return fail(n.error());
    // The outer optional is tested first because an absent or null limit has no number to compare.
    // Both 0 and kMaxRetention are accepted.
    if (*n && (**n < 0 || **n > store::kMaxRetention))
      return fail("member \"" + std::string(name) + "\" must be between 0 and " +
                  std::to_string(store::kMaxRetention));
    *field = *n;
  }
  return r;
}

Result<ResolveConflictRequest> readResolveConflictRequest(const json::value& v) {
  ResolveConflictRequest r;
  auto st = readStringMembers(v, {{"winner_version_id", &r.winnerVersionID}});
  if (!st) return fail(st.error());
  return r;
}

// Members are read in the order name, device_type, remote_node_id, so the first of the wrong type
// is reported. Absent ones become "" or 0; the range of the type is not checked here.
Result<CreateDeviceRequest> readCreateDeviceRequest(const json::value& v) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  CreateDeviceRequest r;
  auto name = stringMember(**o, "name");
  if (!name) return fail(name.error());
  auto type = intMember(**o, "device_type");
  if (!type) return fail(type.error());
  auto remote = stringMember(**o, "remote_node_id");
  if (!remote) return fail(remote.error());
  r.name = name->value_or("");
  r.deviceType = type->value_or(0);
  r.remoteNodeID = remote->value_or("");
  return r;
}

// Absent or null members stay unset in the patch instead of taking a default as in
// readCreateDeviceRequest.
Result<store::DevicePatch> readDevicePatch(const json::value& v) {
  auto o = asObject(v);
  if (!o) return fail(o.error());
  auto name = stringMember(**o, "name");
  if (!name) return fail(name.error());
  auto type = intMember(**o, "device_type");
  if (!type) return fail(type.error());
  return store::DevicePatch{*name, *type};
}

// The answers below list their members in the order the UI expects; a JSON object keeps
// the order it was built in.

json::object toJSON(const SetupStatus& s) {
  return {{"setup_complete", s.setupComplete},
          {"has_token", s.hasToken},
          {"has_storage_secret", s.hasStorageSecret},
          {"has_signaling_url", s.hasSignalingURL}};
}

json::object storageInfoJSON(std::string_view secret) { return {{"storage_secret", secret}}; }

// An empty origin list is written as [], never as null.
json::object toJSON(const NodeConfigPublic& n) {
  return {{"node_id", n.nodeID},
          {"port", n.port},
          {"management_port", n.managementPort},
          {"device_name", n.deviceName},
          {"device_type", n.deviceType},
          {"data_dir", n.dataDir},
          {"s3_host", n.s3Host},
          {"cors_origins", json::array(n.corsOrigins.begin(), n.corsOrigins.end())},
          {"s3_credentials_required", n.s3CredentialsRequired}};
}

json::object bucketMetaJSON(std::string_view icon, std::string_view label, std::string_view name) {
  return {{"icon", icon}, {"label", label}, {"name", name}};
}

// An empty rule becomes null, the form readBucketMetaRequest accepts for a rule without limits.
// Otherwise both members are present: 30 days and no version limit give
// {"noncurrent_days":30,"noncurrent_versions":null}.
json::value retentionJSON(const store::BucketRetention& r) {
  if (r.empty()) return nullptr;
  auto count = [](const std::optional<std::int64_t>& n) { return n ? json::value(*n) : json::value(nullptr); };
  return json::object{{"noncurrent_days", count(r.NoncurrentDays)}, {"noncurrent_versions", count(r.MaxNoncurrent)}};
}

// These member names are partly camelCase, unlike the snake_case of the other answers, and the
// time is sent as text instead of milliseconds.
json::object toJSON(const SearchResultRow& r) {
  return {{"bucket", r.bucket},
          {"bucketId", r.bucketID},
          {"key", r.key},
          {"size", r.size},
          {"etag", r.etag},
          {"contentType", r.contentType},
          {"lastModified", rfc3339UTCFromMillis(r.createdWallMs)}};
}

json::object toJSON(const BucketUsageRow& b) {
  return {{"id", b.id},           {"name", b.name},         {"objects", b.objects},
          {"size", b.size},       {"versions", b.versions}, {"version_bytes", b.versionBytes}};
}

json::object toJSON(const StorageUsage& u) {
  json::array buckets;
  for (const auto& b : u.buckets) buckets.push_back(toJSON(b));
  return {{"data_dir", u.dataDir},
          {"disk_total_bytes", u.diskTotalBytes},
          {"disk_free_bytes", u.diskFreeBytes},
          {"data_used_bytes", u.dataUsedBytes},
          {"reclaimable_bytes", u.reclaimableBytes},
          {"buckets", std::move(buckets)}};
}

json::object toJSON(const ProgressItem& p) {
  return {{"bucket", p.bucket},
          {"key", p.key},
          {"version_id", p.versionID},
          {"content_hash", p.contentHash},
          {"size", p.size},
          {"received", p.received}};
}

json::object toJSON(const PeerTraffic& t) {
  return {{"node_id", t.node},
          {"bytes_sent", t.bytesSent},
          {"frames_sent", t.framesSent},
          {"bytes_received", t.bytesReceived},
          {"frames_received", t.framesReceived}};
}

json::object toJSON(const store::Device& d) {
  return {{"id", d.ID},
          {"name", d.Name},
          {"status", d.Status},
          {"device_type", d.DeviceType},
          {"remote_node_id", d.RemoteNodeID},
          {"created_at", d.CreatedAt},
          {"updated_at", d.UpdatedAt}};
}

json::object peerStatusJSON(std::string_view state, std::string_view handshake, std::string_view error) {
  json::object o{{"state", state}, {"handshake", handshake}};
  // The member is left out when there is no error, so its presence alone signals one.
  if (!error.empty()) o["error"] = error;
  return o;
}

// The creation time goes out as stored, not formatted as in the search rows.
json::object toJSON(const store::Version& v) {
  return {{"bucket", v.Bucket},
          {"key", v.Key},
          {"version_id", v.VersionID},
          {"hlc", v.HLC},
          {"author_node", v.AuthorNode},
          {"content_hash", v.ContentHash},
          {"size", v.Size},
          {"content_type", v.ContentType},
          {"etag", v.ETag},
          {"deleted", v.Deleted},
          {"predecessor", predecessorJSON(v.Predecessor)},
          {"created_wall", v.CreatedWall},
          {"is_current", v.IsCurrent}};
}

json::object toJSON(const store::Conflict& c) {
  json::array sib;
  for (const auto& v : c.Siblings) sib.emplace_back(toJSON(v));
  return {{"bucket", c.Bucket}, {"key", c.Key}, {"siblings", std::move(sib)}};
}

std::string rfc3339UTCFromMillis(std::int64_t ms) {
  using namespace std::chrono;
  // Floor division so times before 1970 still get a fraction in [0, 1000).
  std::int64_t secs = ms / 1000, frac = ms % 1000;
  // C++ division truncates toward zero, so -1 ms gives 0 seconds and -1. The correction makes that
  // -1 second and 999, which prints as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  sys_seconds tp{seconds{secs}};
  // Rounds down, also before 1970, so the rest is a time of day from 0 to 86399 seconds: second -1
  // falls on day -1 at 23:59:59.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // Whole seconds get no fraction, and trailing zeros are dropped: 1500 ms ends in "01.5Z", 1050
  // ms in "01.05Z". The trimming loop stops because a nonzero fraction has a nonzero digit. Since
  // the width varies, these strings do not sort by time as plain text.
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

}  // namespace kivo::mgmt
