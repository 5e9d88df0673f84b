/*
 * Turns the replication bodies into JSON text and back. Each toJSON builds a Boost.JSON object and
 * serializes it; each parser goes through parseObject, which parses the payload, wraps the root
 * object in a Fields reader and runs a fill function that names the members to read. A type error
 * anywhere clears a flag in Fields, nested readers pass theirs up, and parseObject then drops the
 * whole result. Member names are spelled out separately for writing and reading, so both sides
 * have to change together. The size functions at the end use the same object layouts as the
 * writers.
 */
#include "wire/bodies.hpp"

#include <boost/json.hpp>

namespace kivo::wire {

namespace json = boost::json;

namespace {

// Reads members of one object leniently: absent → left as is; wrong type → invalid.
class Fields {
 public:
  // Keeps only a reference, so the object has to outlive the reader.
  explicit Fields(const json::object& o) : o_(o) {}
  bool ok() const { return ok_; }

  // Null counts as absent, here and in the other readers: `out` keeps the value it had and the
  // body stays valid.
  void str(std::string_view name, std::string& out) {
    if (auto* v = o_.if_contains(name); v && !v->is_null()) {
      if (auto* s = v->if_string()) out.assign(s->data(), s->size());
      else ok_ = false;
    }
  }
  void i64(std::string_view name, std::int64_t& out) {
    if (auto* v = o_.if_contains(name); v && !v->is_null()) {
      // Boost.JSON yields int64 for whole numbers that fit, uint64 for larger ones and double for
      // anything with a fraction or exponent. So 5 is taken, while 9223372036854775808 (one above
      // INT64_MAX), 1.5 and 1e3 make the body invalid.
      if (auto* i = v->if_int64()) out = *i;
      else if (auto* u = v->if_uint64(); u && *u <= std::uint64_t(INT64_MAX)) out = std::int64_t(*u);
      else ok_ = false;
    }
  }
  // Keeps "absent" apart from zero: a missing or null member leaves `out` unset, while a written 0
  // sets it to 0. The presence test has to be repeated here because the plain overload does not
  // report whether it found anything.
  void i64(std::string_view name, std::optional<std::int64_t>& out) {
    if (auto* v = o_.if_contains(name); v && !v->is_null()) {
      std::int64_t n = 0;
      i64(name, n);
      out = n;
    }
  }
  void boolean(std::string_view name, bool& out) {
    if (auto* v = o_.if_contains(name); v && !v->is_null()) {
      if (auto* b = v->if_bool()) out = *b;
      else ok_ = false;
    }
  }
  // A list member; each element through fn (false: invalid).
  template <typename Fn>
  void list(std::string_view name, Fn fn) {
    if (auto* v = o_.if_contains(name); v && !v->is_null()) {
      auto* a = v->if_array();
      if (a == nullptr) {
        ok_ = false;
        return;
      }
      // A bad element does not end the loop; later ones still go through fn. The output may then
      // hold partly read elements, which is harmless because parseObject discards everything once
      // ok_ is false.
      for (const auto& e : *a)
        if (!fn(e)) ok_ = false;
    }
  }
  void strings(std::string_view name, std::vector<std::string>& out) {
    list(name, [&](const json::value& e) {
      auto* s = e.if_string();
      if (s == nullptr) return false;
      out.emplace_back(s->data(), s->size());
      return true;
    });
  }
  // An object whose members are all strings.
  void stringMap(std::string_view name, std::map<std::string, std::string>& out) {
    if (auto* v = o_.if_contains(name); v && !v->is_null()) {
      auto* o = v->if_object();
      if (o == nullptr) {
        ok_ = false;
        return;
      }
      // One value that is not a string spoils the whole body; entries before it may already be in
      // `out`.
      for (const auto& [k, val] : *o) {
        auto* s = val.if_string();
        if (s == nullptr) {
          ok_ = false;
          return;
        }
        out.emplace(std::string(k), std::string(s->data(), s->size()));
      }
    }
  }
  // An object member; its members through fn.
  template <typename Fn>
  void object(std::string_view name, Fn fn) {
    if (auto* v = o_.if_contains(name); v && !v->is_null()) {
      auto* o = v->if_object();
      if (o == nullptr) {
        ok_ = false;
        return;
      }
      // The nested reader has its own flag, so its failure must be copied into this one, or a bad
      // inner member would go unnoticed.
      Fields f(*o);
      fn(f);
      if (!f.ok()) ok_ = false;
    }
  }
  // A ref lacking a member is accepted with that string empty; only a wrong type or an element
  // that is not an object fails.
  void refs(std::string_view name, std::vector<VersionRef>& out) {
    list(name, [&](const json::value& e) {
      auto* o = e.if_object();
      if (o == nullptr) return false;
      Fields f(*o);
      VersionRef r;
      f.str("key", r.key);
      f.str("version_id", r.version_id);
      out.push_back(std::move(r));
      return f.ok();
    });
  }

 private:
  const json::object& o_;
  // Only ever goes from true to false, so one check after all reads is enough.
  bool ok_ = true;
};

// Shared by all the parsers. The payload must be exactly one JSON object: empty input, trailing
// text, or an array at the root gives nullopt. T starts from its defaults, which is what absent
// members keep.
template <typename T, typename Fill>
std::optional<T> parseObject(std::span<const std::uint8_t> payload, Fill fill) {
  boost::system::error_code ec;
  // With ec passed, bad syntax is reported there rather than thrown. `v` owns the tree that every
  // Fields below refers to, so it must stay alive until fill returns; the readers copy strings out
  // of it.
  json::value v = json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), ec);
  if (ec) return std::nullopt;
  auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  Fields f(*o);
  T out;
  fill(f, out);
  if (!f.ok()) return std::nullopt;
  return out;
}

// An empty list gives [], not null.
json::array refsJSON(const std::vector<VersionRef>& refs) {
  json::array a;
  a.reserve(refs.size());
  for (const auto& r : refs) a.emplace_back(json::object{{"key", r.key}, {"version_id", r.version_id}});
  return a;
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these statements is the order on the
// wire.
std::string toJSON(const VersionMeta& v) {
  json::object o;
  o["bucket"] = v.bucket;
  o["key"] = v.key;
  o["version_id"] = v.version_id;
  o["hlc"] = v.hlc;
  o["author_node"] = v.author_node;
  o["content_hash"] = v.content_hash;
  o["size"] = v.size;
  o["content_type"] = v.content_type;
  o["etag"] = v.etag;
  o["deleted"] = v.deleted;
  // This member is written even when empty, as null. fillVersionMeta reads null as absent, so the
  // vector comes back empty.
  if (v.predecessor.empty()) {
    o["predecessor"] = nullptr;
  } else {
    json::array p;
    for (const auto& id : v.predecessor) p.emplace_back(json::string(id));
    o["predecessor"] = std::move(p);
  }
  o["created_wall"] = v.created_wall;
  if (!v.meta.empty()) {
    json::object m;
    // std::map iterates in key order, so equal metadata gives equal text.
    for (const auto& [k, val] : v.meta) m[k] = val;
    o["meta"] = std::move(m);
  }
  if (!v.data.empty()) o["data"] = v.data;
  return json::serialize(o);
}

std::string toJSON(const VersionWant& v) {
  json::object o{{"bucket", v.bucket}, {"versions", refsJSON(v.versions)}};
  // Leaving out a zero loses nothing, since the reader's default is zero as well.
  if (v.inline_max != 0) o["inline_max"] = v.inline_max;
  return json::serialize(o);
}

std::string toJSON(const BlobRequest& v) {
  json::object o;
  o["content_hash"] = v.content_hash;
  if (v.offset != 0) o["offset"] = v.offset;
  return json::serialize(o);
}

std::string toJSON(const BlobEnd& v) { return json::serialize(json::object{{"content_hash", v.content_hash}}); }

std::string toJSON(const VersionAck& v) {
  json::object o;
  o["bucket"] = v.bucket;
  o["key"] = v.key;
  o["version_id"] = v.version_id;
  // Written even when false, so a refusal is stated outright.
  o["accepted"] = v.accepted;
  if (!v.reason.empty()) o["reason"] = v.reason;
  return json::serialize(o);
}

std::string toJSON(const Digest& v) {
  json::array shards;
  for (const auto& s : v.shards)
    shards.emplace_back(json::object{{"shard", s.shard}, {"digest", s.digest}, {"count", s.count}});
  json::object o{{"bucket", v.bucket}, {"shards", std::move(shards)}};
  // Tests presence, not content: a summary with count 0 is still written, which tells the receiver
  // that this peer keeps purge records.
  if (v.purges) o["purges"] = json::object{{"count", v.purges->count}, {"digest", v.purges->digest}};
  if (v.ranges) o["ranges"] = true;
  return json::serialize(o);
}

std::string toJSON(const DigestDrill& v) {
  json::array shards;
  for (const auto& s : v.shards) shards.emplace_back(json::string(s));
  return json::serialize(json::object{{"bucket", v.bucket}, {"shards", std::move(shards)}});
}

std::string toJSON(const DigestRefs& v) {
  json::object o;
  o["bucket"] = v.bucket;
  o["shard"] = v.shard;
  o["refs"] = refsJSON(v.refs);
  return json::serialize(o);
}

std::string toJSON(const BucketAnnounce& v) {
  json::object o;
  o["bucket_id"] = v.bucket_id;
  o["name"] = v.name;
  o["created_hlc"] = v.created_hlc;
  o["author_node"] = v.author_node;
  o["deleted"] = v.deleted;
  if (!v.deleted_hlc.empty()) o["deleted_hlc"] = v.deleted_hlc;
  o["created_wall"] = v.created_wall;
  if (!v.icon.empty()) o["icon"] = v.icon;
  if (!v.label.empty()) o["label"] = v.label;
  if (!v.meta_hlc.empty()) o["meta_hlc"] = v.meta_hlc;
  // Also a presence test: a rule of 0 days is written as 0, and only an unset one is left out.
  if (v.retention_days) o["retention_days"] = *v.retention_days;
  if (v.retention_versions) o["retention_versions"] = *v.retention_versions;
  return json::serialize(o);
}

namespace {

// Used for a single record and for each record of a batch, so a member added here is read in both.
// Unknown members are ignored, so a name that differs from the one in toJSON is lost without any
// error.
void fillVersionMeta(Fields& f, VersionMeta& v) {
  f.str("bucket", v.bucket);
  f.str("key", v.key);
  f.str("version_id", v.version_id);
  f.str("hlc", v.hlc);
  f.str("author_node", v.author_node);
  f.str("content_hash", v.content_hash);
  f.i64("size", v.size);
  f.str("content_type", v.content_type);
  f.str("etag", v.etag);
  f.boolean("deleted", v.deleted);
  f.strings("predecessor", v.predecessor);
  f.i64("created_wall", v.created_wall);
  f.stringMap("meta", v.meta);
  f.str("data", v.data);
}

}  // namespace

std::optional<VersionMeta> parseVersionMeta(std::span<const std::uint8_t> payload) {
  return parseObject<VersionMeta>(payload, fillVersionMeta);
}

// Joins the texts as they are, without parsing them, so each must already be a complete JSON
// object. Records A and B give {"versions":[A,B]}, and no records give {"versions":[]}.
std::string versionBatchJSON(std::span<const std::string> metaJSON) {
  std::string out = R"({"versions":[)";
  for (std::size_t i = 0; i < metaJSON.size(); ++i) {
    if (i > 0) out += ',';
    out += metaJSON[i];
  }
  out += "]}";
  return out;
}

std::optional<VersionBatch> parseVersionBatch(std::span<const std::uint8_t> payload) {
  return parseObject<VersionBatch>(payload, [](Fields& f, VersionBatch& b) {
    f.list("versions", [&](const json::value& e) {
      auto* o = e.if_object();
      if (o == nullptr) return false;
      Fields mf(*o);
      // Fills the new element in place. The reference stays valid because nothing else is added to
      // the vector during the fill.
      fillVersionMeta(mf, b.versions.emplace_back());
      return mf.ok();
    });
  });
}

std::optional<VersionWant> parseVersionWant(std::span<const std::uint8_t> payload) {
  return parseObject<VersionWant>(payload, [](Fields& f, VersionWant& v) {
    f.str("bucket", v.bucket);
    f.refs("versions", v.versions);
    f.i64("inline_max", v.inline_max);
  });
}

std::optional<BlobRequest> parseBlobRequest(std::span<const std::uint8_t> payload) {
  return parseObject<BlobRequest>(payload, [](Fields& f, BlobRequest& v) {
    f.str("content_hash", v.content_hash);
    f.i64("offset", v.offset);
  });
}

std::optional<BlobEnd> parseBlobEnd(std::span<const std::uint8_t> payload) {
  return parseObject<BlobEnd>(payload, [](Fields& f, BlobEnd& v) { f.str("content_hash", v.content_hash); });
}

std::optional<VersionAck> parseVersionAck(std::span<const std::uint8_t> payload) {
  return parseObject<VersionAck>(payload, [](Fields& f, VersionAck& v) {
    f.str("bucket", v.bucket);
    f.str("key", v.key);
    f.str("version_id", v.version_id);
    f.boolean("accepted", v.accepted);
    f.str("reason", v.reason);
  });
}

std::optional<Digest> parseDigest(std::span<const std::uint8_t> payload) {
  return parseObject<Digest>(payload, [](Fields& f, Digest& v) {
    f.str("bucket", v.bucket);
    f.list("shards", [&](const json::value& e) {
      auto* o = e.if_object();
      if (o == nullptr) return false;
      Fields sf(*o);
      ShardDigest d;
      sf.str("shard", d.shard);
      sf.str("digest", d.digest);
      sf.i64("count", d.count);
      v.shards.push_back(std::move(d));
      return sf.ok();
    });
    // The callback runs only for an object that is present. So "purges":{} sets a summary with
    // count 0, while a missing or null member leaves it unset.
    f.object("purges", [&](Fields& pf) {
      PurgeSummary p;
      pf.i64("count", p.count);
      pf.str("digest", p.digest);
      v.purges = std::move(p);
    });
    f.boolean("ranges", v.ranges);
  });
}

std::optional<DigestDrill> parseDigestDrill(std::span<const std::uint8_t> payload) {
  return parseObject<DigestDrill>(payload, [](Fields& f, DigestDrill& v) {
    f.str("bucket", v.bucket);
    f.strings("shards", v.shards);
  });
}

std::optional<DigestRefs> parseDigestRefs(std::span<const std::uint8_t> payload) {
  return parseObject<DigestRefs>(payload, [](Fields& f, DigestRefs& v) {
    f.str("bucket", v.bucket);
    f.str("shard", v.shard);
    f.refs("refs", v.refs);
  });
}

std::optional<BucketAnnounce> parseBucketAnnounce(std::span<const std::uint8_t> payload) {
  return parseObject<BucketAnnounce>(payload, [](Fields& f, BucketAnnounce& v) {
    f.str("bucket_id", v.bucket_id);
    f.str("name", v.name);
    f.str("created_hlc", v.created_hlc);
    f.str("author_node", v.author_node);
    f.boolean("deleted", v.deleted);
    f.str("deleted_hlc", v.deleted_hlc);
    f.i64("created_wall", v.created_wall);
    f.str("icon", v.icon);
    f.str("label", v.label);
    f.str("meta_hlc", v.meta_hlc);
    // These two use the optional overload, so a bucket without its own rule stays distinct from
    // one with a rule of 0.
    f.i64("retention_days", v.retention_days);
    f.i64("retention_versions", v.retention_versions);
  });
}

namespace {
// Leaves out an empty predecessor, where a VersionMeta writes null. toJSON and purgeJSONSize both
// build on this, which keeps the measured size equal to the written one.
json::object purgeJSON(const PurgeEntry& e) {
  json::object o{{"key", e.key}, {"version_id", e.version_id}, {"hlc", e.hlc}, {"author_node", e.author_node}};
  if (!e.predecessor.empty()) {
    json::array p;
    for (const auto& id : e.predecessor) p.emplace_back(json::string(id));
    o["predecessor"] = std::move(p);
  }
  return o;
}
}  // namespace

std::string toJSON(const PurgeRecords& v) {
  json::array a;
  a.reserve(v.records.size());
  for (const auto& e : v.records) a.emplace_back(purgeJSON(e));
  return json::serialize(json::object{{"bucket", v.bucket}, {"records", std::move(a)}});
}

std::optional<PurgeRecords> parsePurgeRecords(std::span<const std::uint8_t> payload) {
  return parseObject<PurgeRecords>(payload, [](Fields& f, PurgeRecords& v) {
    f.str("bucket", v.bucket);
    f.list("records", [&](const json::value& e) {
      auto* o = e.if_object();
      if (o == nullptr) return false;
      Fields rf(*o);
      PurgeEntry r;
      rf.str("key", r.key);
      rf.str("version_id", r.version_id);
      rf.str("hlc", r.hlc);
      rf.str("author_node", r.author_node);
      rf.strings("predecessor", r.predecessor);
      v.records.push_back(std::move(r));
      return rf.ok();
    });
  });
}

namespace {
// `hi` is written even when empty, because empty carries a meaning: the run has no upper end.
json::object rangeJSON(const IdRange& r) {
  json::object o{{"lo", r.lo}, {"hi", r.hi}};
  if (r.list) o["list"] = true;
  return o;
}

json::object partJSON(const RangePart& p) {
  json::object o{{"lo", p.lo}, {"hi", p.hi}, {"count", p.count}};
  if (!p.fp.empty()) o["fp"] = p.fp;
  // Decided by `listed`, not by the refs themselves: a listed run that holds none is written as
  // "refs":[], and refs in a part not marked listed are left out.
  if (p.listed) o["refs"] = refsJSON(p.refs);
  if (p.more) {
    o["more"] = true;
    // Written whenever `more` is set, even when empty, which then stands for no upper end.
    o["until"] = p.until;
  }
  return o;
}
}  // namespace

std::string toJSON(const RangeDrill& v) {
  json::array a;
  a.reserve(v.ranges.size());
  for (const auto& r : v.ranges) a.emplace_back(rangeJSON(r));
  return json::serialize(json::object{{"bucket", v.bucket}, {"ranges", std::move(a)}});
}

std::string toJSON(const RangeParts& v) {
  json::array a;
  a.reserve(v.parts.size());
  for (const auto& p : v.parts) a.emplace_back(partJSON(p));
  return json::serialize(json::object{{"bucket", v.bucket}, {"parts", std::move(a)}});
}

std::optional<RangeDrill> parseRangeDrill(std::span<const std::uint8_t> payload) {
  return parseObject<RangeDrill>(payload, [](Fields& f, RangeDrill& v) {
    f.str("bucket", v.bucket);
    f.list("ranges", [&](const json::value& e) {
      auto* o = e.if_object();
      if (o == nullptr) return false;
      Fields rf(*o);
      IdRange r;
      rf.str("lo", r.lo);
      // A missing hi stays empty and so reads as a run without an upper end.
      rf.str("hi", r.hi);
      rf.boolean("list", r.list);
      v.ranges.push_back(std::move(r));
      return rf.ok();
    });
  });
}

std::optional<RangeParts> parseRangeParts(std::span<const std::uint8_t> payload) {
  return parseObject<RangeParts>(payload, [](Fields& f, RangeParts& v) {
    f.str("bucket", v.bucket);
    f.list("parts", [&](const json::value& e) {
      auto* o = e.if_object();
      if (o == nullptr) return false;
      Fields pf(*o);
      RangePart p;
      pf.str("lo", p.lo);
      pf.str("hi", p.hi);
      pf.i64("count", p.count);
      pf.str("fp", p.fp);
      // pf.refs cannot tell a missing list from an empty one, so presence is tested on the object
      // itself. "refs":[] gives listed with no refs. A value that is not an array also sets the
      // flag, but the next line then makes the body invalid.
      if (auto* refs = o->if_contains("refs"); refs && !refs->is_null()) p.listed = true;
      pf.refs("refs", p.refs);
      pf.boolean("more", p.more);
      pf.str("until", p.until);
      v.parts.push_back(std::move(p));
      return pf.ok();
    });
  });
}

// Serializes the range to measure it, so escapes and omitted members are counted exactly. For lo
// "a" and hi "b" the text {"lo":"a","hi":"b"} has 19 characters, and the comma makes 20; with
// `list` set it is 32. The enclosing body, with its bucket and brackets, is not included.
std::size_t rangeJSONSize(const IdRange& r) { return json::serialize(rangeJSON(r)).size() + 1; }

// Covers the refs of a listed part too, so each call costs as much as writing the whole part.
std::size_t partJSONSize(const RangePart& p) { return json::serialize(partJSON(p)).size() + 1; }

std::size_t purgeJSONSize(const PurgeEntry& e) { return json::serialize(purgeJSON(e)).size() + 1; }

// Must keep the same members as refsJSON, or lists split by this size would be measured wrongly.
// Key "k" with version id "v" gives 28 characters and the comma, 29.
std::size_t refJSONSize(const VersionRef& r) {
  return json::serialize(json::object{{"key", r.key}, {"version_id", r.version_id}}).size() + 1;
}

}  // namespace kivo::wire
