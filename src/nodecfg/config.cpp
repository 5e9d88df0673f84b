/*
 * Loads the node's settings from a JSON file, fills gaps with defaults and writes changes back.
 * Ensure reads the file, decodes it, applies defaults and resolves the data directory against the
 * file's folder; Update later edits a copy, which becomes current once save has written it.
 * Reading and writing both follow the kKeys table, so a new setting needs a row there as well as
 * handling for its type. SetupComplete, Snapshot and Update share the settings under mu_.
 */
#include "nodecfg/config.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <fstream>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/bytes.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace kivo::nodecfg {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Ties a row of kKeys to a member of Data. A value that is not a string needs its own branch in
// both encode and decode, and nullptr in stringField.
enum class Field {
  NodeID,
  Port,
  ManagementPort,
  SignalingURL,
  SignalingToken,
  StorageSecret,
  DeviceName,
  DeviceType,
  DataDir,
  S3Host,
  CorsOrigins,
  S3Credentials
};

// The name is written to the file as it stands and compared with a folded key, so it must be lower
// case or findKey would never match it.
struct Key {
  const char* name;
  Field field;
};

// The file's keys in the order they are written.
constexpr Key kKeys[] = {
    {"node_id", Field::NodeID},
    {"port", Field::Port},
    {"management_port", Field::ManagementPort},
    {"signaling_url", Field::SignalingURL},
    {"signaling_token", Field::SignalingToken},
    {"storage_secret", Field::StorageSecret},
    {"device_name", Field::DeviceName},
    {"device_type", Field::DeviceType},
    {"data_dir", Field::DataDir},
    {"s3_host", Field::S3Host},
    {"cors_origins", Field::CorsOrigins},
    {"s3_credentials", Field::S3Credentials},
};

const std::string* stringField(const Data& d, Field f) {
  switch (f) {
    case Field::NodeID: return &d.NodeID;
    case Field::Port: return &d.Port;
    case Field::ManagementPort: return &d.ManagementPort;
    case Field::SignalingURL: return &d.SignalingURL;
    case Field::SignalingToken: return &d.SignalingToken;
    case Field::StorageSecret: return &d.StorageSecret;
    case Field::DeviceName: return &d.DeviceName;
    case Field::DataDir: return &d.DataDir;
    case Field::S3Host: return &d.S3Host;
    // These three are not strings. encode and decode handle them before calling stringField, since
    // both dereference its result unchecked.
    case Field::DeviceType:
    case Field::CorsOrigins:
    case Field::S3Credentials: return nullptr;
  }
  return nullptr;
}

// The cast only takes back the const added by as_const; d itself is mutable here.
std::string* stringField(Data& d, Field f) { return const_cast<std::string*>(stringField(std::as_const(d), f)); }

// Folds a key for matching: ASCII letters lower-cased, and the non-ASCII letters whose
// case mapping lands on an ASCII letter (long s, dotless i, dotted capital I, Kelvin
// sign) replaced by it, so a key matches the same fields as in the usual JSON decoders.
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    auto c = static_cast<unsigned char>(k[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (k.substr(i, 2) == "\xC5\xBF") {  // U+017F long s
      // Each of these letters takes more than one byte; the extra step past the loop's own ++i
      // skips the rest of the sequence, which would otherwise be copied into the result.
      out.push_back('s');
      ++i;
    } else if (k.substr(i, 2) == "\xC4\xB1" || k.substr(i, 2) == "\xC4\xB0") {  // U+0131, U+0130
      out.push_back('i');
      ++i;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Matching ignores case: "Node_ID" folds to "node_id" and finds the first row. nullptr means the
// key is unknown, which decode skips.
const Key* findKey(std::string_view k) {
  std::string folded = foldKey(k);
  for (const Key& key : kKeys) {
    if (folded == key.name) return &key;
  }
  return nullptr;
}

const char* kindName(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// Go-style path cleaning of the parts we need: lexical normalisation without a
// trailing separator, "." for an empty result.
fs::path cleanPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  // "/srv/data/" becomes "/srv/data", while "/" stays, because stripping a root's separator would
  // change what the path means.
  while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator) && n != n.root_path()) {
    s.pop_back();
    n = fs::path(s);
  }
  if (s.empty()) return fs::path(".");
  return n;
}

Error pathError(std::string_view op, const fs::path& p, int err) {
  return errnoError(std::string(op) + " " + p.string(), err);
}

// Keeps a file that does not exist apart from an empty one: the first makes Ensure create it, the
// second goes to decode and fails as JSON.
struct ReadOutcome {
  bool missing = false;
  std::string text;
};

Result<ReadOutcome> readWhole(const fs::path& p) {
  std::FILE* f = std::fopen(p.string().c_str(), "rb");
  if (f == nullptr) {
    int err = errno;
    // Only a nonexistent file counts as missing. Other failures, such as denied access, must be
    // errors, or Ensure would go on to write defaults over settings it could not read.
    if (err == ENOENT) return ReadOutcome{true, {}};
    return fail(pathError("open", p, err));
  }
  ReadOutcome out;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.text.append(buf, n);
    // A short read means end of file or an error, told apart below. A file of exactly 16384 bytes
    // takes a second read that returns 0.
    if (n < sizeof buf) break;
  }
  // errno is taken before fclose, which may overwrite it.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return fail(pathError("read", p, err));
  return out;
}

using files::mkdirAll;

}  // namespace

Result<std::string> Config::newUUID() {
  auto id = bytes::uuidV4();
  if (!id) return fail("nodecfg: random node id: " + id.error().message());
  return id;
}

std::string Config::hostName() {
#ifdef _WIN32
  char buf[MAX_COMPUTERNAME_LENGTH + 1];
  // On input n is the buffer's size, on return the name's length without the terminating zero,
  // which is why the string is built from buf and n.
  DWORD n = sizeof buf;
  if (!GetComputerNameA(buf, &n) || n == 0) return FallbackDeviceName;
  return std::string(buf, n);
#else
  // The zeroed buffer and the size less one keep the name terminated even when gethostname cuts it
  // short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return FallbackDeviceName;
  return std::string(buf);
#endif
}

// Fills only empty fields, so values from the file stay. The node id comes first because it is the
// one default that can fail, and nothing else has been changed by then.
Status Config::applyDefaults(Data& d) {
  if (d.NodeID.empty()) {
    auto id = newUUID();
    if (!id) return fail(id.error());
    d.NodeID = *id;
  }
  if (d.Port.empty()) d.Port = DefaultPort;
  if (d.ManagementPort.empty()) d.ManagementPort = DefaultManagementPort;
  if (d.DataDir.empty()) d.DataDir = DefaultDataDir;
  if (d.DeviceName.empty()) d.DeviceName = hostName();
  return ok();
}

// An absolute dataDir is returned untouched. A relative one belongs to the configuration file's
// folder, not the working directory: "../data" beside /etc/kivo/node.json gives /etc/data.
std::string Config::resolveDataDir(const fs::path& configPath, const std::string& dataDir) {
  fs::path dd(dataDir);
  if (dd.is_absolute()) return dataDir;
  if (configPath.empty()) return dataDir;
  fs::path base = configPath.parent_path();
  if (base.empty()) base = ".";
  fs::path joined = cleanPath(base / dd);
  std::error_code ec;
  fs::path abs = fs::absolute(joined, ec);
  // If the working directory cannot be read, the joined path is still usable as a relative one.
  if (ec) return joined.string();
  return cleanPath(abs).string();
}

namespace {

// A JSON array written the way the rest of the file is indented: "[]" when empty.
template <class T, class Fn>
void appendList(std::string& out, const std::vector<T>& items, Fn&& item) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    item(out, items[i]);
  }
  // The item callback writes its own leading newline and indent, so only the closing bracket's
  // line is added here.
  out += "\n  ]";
}

// Names the key and the kinds but never the value, which may be a secret.
Status wrongType(std::string_view name, const json::value& v, std::string_view want) {
  return fail("invalid json: \"" + std::string(name) + "\" is " + kindName(v.kind()) + ", want " + std::string(want));
}

Status decodeOrigins(const json::value& val, std::vector<std::string>& out) {
  if (!val.is_array()) return wrongType("cors_origins", val, "array");
  // Gathered aside and moved in at the end: a bad entry leaves out as it was, and a good list
  // replaces the old one instead of adding to it.
  std::vector<std::string> list;
  for (const auto& e : val.get_array()) {
    if (!e.is_string()) return wrongType("cors_origins[]", e, "string");
    list.push_back(text::toValidUTF8(e.get_string()));
  }
  out = std::move(list);
  return ok();
}

Status decodeCredentials(const json::value& val, std::vector<S3Credential>& out) {
  if (!val.is_array()) return wrongType("s3_credentials", val, "array");
  std::vector<S3Credential> list;
  for (const auto& e : val.get_array()) {
    if (!e.is_object()) return wrongType("s3_credentials[]", e, "object");
    S3Credential c;
    for (const auto& m : e.get_object()) {
      std::string k = foldKey(m.key());
      std::string* f = k == "access_key" ? &c.AccessKey : k == "secret_key" ? &c.SecretKey : nullptr;
      // Unknown members are ignored. A null counts as absent, so the entry is then refused below
      // for its empty half.
      if (!f || m.value().is_null()) continue;
      if (!m.value().is_string()) return wrongType("s3_credentials[]." + k, m.value(), "string");
      *f = text::toValidUTF8(m.value().get_string());
    }
    // A half-filled entry could never sign anything; refusing it beats silently
    // leaving the API open or shut.
    if (c.AccessKey.empty() || c.SecretKey.empty())
      return fail("invalid json: an s3_credentials entry needs access_key and secret_key");
    list.push_back(std::move(c));
  }
  out = std::move(list);
  return ok();
}

}  // namespace

// Writes every key of the table, empty values included, with two-space indentation and no newline
// at the end.
std::string Config::encode(const Data& d) {
  std::string out = "{";
  bool first = true;
  for (const Key& k : kKeys) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    text::appendJSONString(out, k.name);
    out += ": ";
    if (k.field == Field::DeviceType) {
      out += std::to_string(d.DeviceType);
    } else if (k.field == Field::CorsOrigins) {
      appendList(out, d.CorsOrigins, [](std::string& o, const std::string& origin) {
        o += "\n    ";
        text::appendJSONString(o, origin);
      });
    } else if (k.field == Field::S3Credentials) {
      appendList(out, d.S3Credentials, [](std::string& o, const S3Credential& c) {
        o += "\n    {\n      \"access_key\": ";
        text::appendJSONString(o, c.AccessKey);
        o += ",\n      \"secret_key\": ";
        text::appendJSONString(o, c.SecretKey);
        o += "\n    }";
      });
    } else {
      // Reached only for string fields, so stringField does not return nullptr here.
      text::appendJSONString(out, *stringField(d, k.field));
    }
  }
  out += "\n}";
  return out;
}

// Writes into d member by member, so an error halfway leaves earlier fields changed; Ensure then
// drops the whole Config. When two spellings of a key differ only in case, the later one wins.
Status Config::decode(std::string_view text, Data& d) {
  boost::system::error_code ec;
  // Invalid UTF-8 inside strings (a file edited in a legacy code page) is accepted and
  // each bad byte becomes U+FFFD, as the usual JSON decoders do; the JSON structure
  // itself must still be valid.
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return fail("invalid json: " + ec.message());
  if (v.is_null()) return ok();  // like the usual decoders: null leaves everything as it is
  if (!v.is_object()) return fail(std::string("invalid json: top-level value is ") + kindName(v.kind()) + ", want object");
  for (const auto& member : v.get_object()) {
    const Key* key = findKey(member.key());
    if (key == nullptr) continue;  // unknown keys are ignored
    const json::value& val = member.value();
    if (val.is_null()) continue;  // null leaves the field as it is
    if (key->field == Field::CorsOrigins) {
      if (auto st = decodeOrigins(val, d.CorsOrigins); !st) return st;
    } else if (key->field == Field::S3Credentials) {
      if (auto st = decodeCredentials(val, d.S3Credentials); !st) return st;
    } else if (key->field == Field::DeviceType) {
      // The parser picks int64 whenever a whole number fits. 9223372036854775808 arrives as uint64
      // and 1.0 as a double, and both are refused rather than converted.
      if (val.is_int64()) {
        d.DeviceType = val.get_int64();
      } else if (val.is_uint64() || val.is_double()) {
        return fail(std::string("invalid json: \"") + key->name + "\" is not an integer in range");
      } else {
        return fail(std::string("invalid json: \"") + key->name + "\" is " + kindName(val.kind()) + ", want number");
      }
    } else {
      if (!val.is_string()) {
        return fail(std::string("invalid json: \"") + key->name + "\" is " + kindName(val.kind()) + ", want string");
      }
      *stringField(d, key->field) = text::toValidUTF8(val.get_string());
    }
  }
  return ok();
}

Result<std::shared_ptr<Config>> Config::Ensure(const fs::path& path, files::Disk& disk) {
  if (path.empty()) return fail("nodecfg: empty configuration path");
  std::shared_ptr<Config> cfg(new Config(path, disk));
  auto read = readWhole(path);
  if (!read) return fail(read.error());
  if (read->missing) {
    if (auto st = applyDefaults(cfg->data_); !st) return fail(st.error());
    // The configuration is not shared yet, so data_ is used here without taking mu_.
    if (auto st = cfg->save(cfg->data_); !st) return fail(st.error());
  } else {
    if (auto st = decode(read->text, cfg->data_); !st) return failWrap("nodecfg: " + path.string(), st.error());
    // Defaults stay in memory only: the file changes at the next Update.
    if (auto st = applyDefaults(cfg->data_); !st) return fail(st.error());
  }
  // Comes after the save above, so a new file keeps the default path as written while memory holds
  // the resolved one. A later Update writes the resolved form.
  cfg->data_.DataDir = resolveDataDir(path, cfg->data_.DataDir);
  return cfg;
}

bool Config::SetupComplete() const {
  std::lock_guard lk(mu_);
  // Needs all three values; the node id is no sign of setup, since applyDefaults makes one up for
  // a fresh node.
  return !data_.SignalingToken.empty() && !data_.StorageSecret.empty() && !data_.SignalingURL.empty();
}

// Returns a copy, so its fields belong together and later updates do not change it. Take one
// snapshot when several fields must agree.
Data Config::Snapshot() const {
  std::lock_guard lk(mu_);
  return data_;
}

Status Config::Update(const std::function<void(Data&)>& fn) {
  // Held through the disk write, so two updates cannot both start from the same data and lose one
  // change. Readers wait for the write too, and fn runs with the lock held, so it should be short.
  std::lock_guard lk(mu_);
  // The change reaches memory only once the file holding it is durable: a failed save
  // leaves the node as it was, not running on settings it would lose at restart.
  Data next = data_;
  fn(next);
  if (auto st = save(next); !st) return st;
  data_ = std::move(next);
  return ok();
}

Status Config::save(const Data& d) const {
  // The folder may not exist on a first start, and the file cannot be written without it.
  if (auto st = mkdirAll(path_.parent_path()); !st) return st;
  // Owner only: the file holds the storage secret and the signaling token.
  return files::writeAtomic(path_, encode(d), {.mode = 0600, .disk = &disk_});
}

}  // namespace kivo::nodecfg
