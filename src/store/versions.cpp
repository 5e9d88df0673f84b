// Versions, heads, the current pointer and conflicts. Every write adds an immutable
// version naming what it supersedes and updates the object's indexed heads; the current
// row (winner among the heads, and whether there is more than one head) is recomputed
// from them inside the same transaction.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <unordered_set>

#include "logging/log.hpp"
#include "store/internal.hpp"
#include "verid/verid.hpp"

namespace kivo::store {

// ---- Pure helpers ----

int compareHLC(std::string_view a, std::string_view b) {
  // Stamps are compared as parsed values only when both parse. If either does not, both fall back
  // to byte order of their text, reduced to -1, 0 or 1, so the result has the same form on both
  // paths.
  auto pa = hlc::Parse(a);
  auto pb = hlc::Parse(b);
  if (pa && pb) return hlc::Compare(*pa, *pb);
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A head is a version that no other version in the list names as predecessor. With A, B naming A
// and C naming A, the result is B and C, in input order. The list must hold the key's whole
// history: were B and C left out, A would come back as a head.
std::vector<Version> heads(const std::vector<Version>& versions) {
  std::unordered_set<std::string> superseded;
  for (const auto& v : versions) superseded.insert(v.Predecessor.begin(), v.Predecessor.end());
  std::vector<Version> out;
  for (const auto& v : versions) {
    if (!superseded.contains(v.VersionID)) out.push_back(v);
  }
  return out;
}

// The comparison is strict, so among equal stamps the first in the list wins. The result points
// into `hs` and is valid only as long as that vector is; it is null when the list is empty.
const Version* winner(const std::vector<Version>& hs) {
  const Version* best = nullptr;
  for (const auto& h : hs) {
    if (best == nullptr || compareHLC(h.HLC, best->HLC) > 0) best = &h;
  }
  return best;
}

std::string encodePredecessor(const std::vector<std::string>& ids) {
  if (ids.empty()) return "[]";
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return boost::json::serialize(a);
}

// Text that is not a JSON array of strings reads as no predecessors, so a malformed row supersedes
// nothing and does not make the read fail.
std::vector<std::string> decodePredecessor(std::string_view text) {
  if (text.empty() || text == "[]") return {};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    // One element of another type drops the whole list: ["a", 1] gives nothing, not just "a".
    if (!e.is_string()) return {};
    out.emplace_back(e.as_string().c_str(), e.as_string().size());
  }
  return out;
}

// Counts the bytes of names and values, so color=red counts 8. Entries under StoredHeaderPrefix
// are kept in the same map but are not charged against the limit that checkUserMeta applies.
std::size_t userMetaSize(const UserMeta& meta) {
  std::size_t n = 0;
  for (const auto& [k, v] : meta) {
    if (!k.starts_with(StoredHeaderPrefix)) n += k.size() + v.size();
  }
  return n;
}

namespace {

Status checkUserMeta(const UserMeta& meta) {
  // The limit is inclusive: exactly MaxUserMetaBytes passes.
  if (userMetaSize(meta) > MaxUserMetaBytes) return fail(ErrMetaTooLarge);
  return ok();
}

std::string encodeUserMeta(const UserMeta& meta) {
  boost::json::object o;
  for (const auto& [k, v] : meta) o[k] = v;
  return boost::json::serialize(o);
}

// Lenient like decodePredecessor: a row that is not an object of strings reads as none.
UserMeta decodeUserMeta(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  UserMeta out;
  for (const auto& [k, val] : v.as_object()) {
    if (!val.is_string()) return {};
    out.emplace(std::string(k), std::string(val.as_string()));
  }
  return out;
}

// A new version of bucket/key holding the stored blob `id` described by `content`;
// commitNewVersion stamps it.
Version contentVersion(std::string_view bucket, std::string_view key, std::string id, const BlobInfo& content,
                       std::string contentType, UserMeta meta) {
  Version v;
  v.Bucket = std::string(bucket);
  v.Key = std::string(key);
  v.VersionID = std::move(id);
  v.ContentHash = content.ContentHash;
  v.Size = content.Size;
  v.ContentType = std::move(contentType);
  v.ETag = content.ETag;
  v.Meta = std::move(meta);
  return v;
}

}  // namespace

// ---- Row helpers ----

Version scanVersion(const sqlite::Stmt& s, int f) {
  // Reads the twelve columns of KIVO_VERSION_COLS, the first at index `f`; the order here must
  // match that list and the bindings in insertVersionTx. Meta and IsCurrent are not among them: a
  // caller that needs them fills them from version_meta and from current.
  Version v;
  v.Bucket = s.colText(f + 0);
  v.Key = s.colText(f + 1);
  v.VersionID = s.colText(f + 2);
  v.HLC = s.colText(f + 3);
  v.AuthorNode = s.colText(f + 4);
  v.ContentHash = s.colText(f + 5);
  v.Size = s.colInt(f + 6);
  v.ContentType = s.colText(f + 7);
  v.ETag = s.colText(f + 8);
  v.Deleted = s.colInt(f + 9) != 0;
  v.Predecessor = decodePredecessor(s.colText(f + 10));
  v.CreatedWall = s.colInt(f + 11);
  return v;
}

namespace {

// Records that a version of bucket/key names `id` as its predecessor: `id` is no head
// (now, or when it arrives later from a peer).
Status markSupersededTx(Tx& tx, std::string_view bucket, std::string_view key, std::string_view id) {
  // Two versions may name the same predecessor, which is how a conflict arises, so a second mark
  // of one id is ignored. The DELETE likewise matches nothing when the id is not a head or not
  // stored yet.
  auto ins = tx.conn.prepare("INSERT OR IGNORE INTO superseded(bucket, key, version_id) VALUES(?, ?, ?)");
  if (!ins) return fail(ins.error());
  if (auto e = ins->args(bucket, key, id).exec(); !e) return e;
  auto del = tx.conn.prepare("DELETE FROM heads WHERE bucket = ? AND key = ? AND version_id = ?");
  if (!del) return fail(del.error());
  return del->args(bucket, key, id).exec();
}

// Keeps the heads of v's object: v's predecessors stop being heads, and v is one unless
// a version already stored names it (a peer's versions may arrive out of order).
Status indexHeadTx(Tx& tx, const Version& v) {
  // Example of the order mattering: B, naming A, arrives before A. Here A is marked superseded
  // although it has no row. When A arrives, the query below finds that mark and A is not made a
  // head.
  for (const auto& p : v.Predecessor) {
    if (auto e = markSupersededTx(tx, v.Bucket, v.Key, p); !e) return e;
  }
  auto q = tx.conn.prepare("SELECT 1 FROM superseded WHERE bucket = ? AND key = ? AND version_id = ?");
  if (!q) return fail(q.error());
  auto row = q->args(v.Bucket, v.Key, v.VersionID).step();
  if (!row) return fail(row.error());
  if (*row) return ok();
  auto ins = tx.conn.prepare("INSERT OR IGNORE INTO heads(bucket, key, version_id) VALUES(?, ?, ?)");
  if (!ins) return fail(ins.error());
  return ins->args(v.Bucket, v.Key, v.VersionID).exec();
}

}  // namespace

namespace {
Status insertMetaTx(Tx& tx, const Version& v) {
  // No row is written for empty metadata; loadUserMeta reads a missing row as an empty map.
  if (v.Meta.empty()) return ok();
  auto m = tx.conn.prepare("INSERT INTO version_meta(version_id, meta) VALUES(?, ?)");
  if (!m) return fail(m.error());
  return m->args(v.VersionID, encodeUserMeta(v.Meta)).exec();
}

Status rebuildThenMeta(Tx& tx, const Version& v) {
  // The metadata still has to be stored after the rebuild, because insertVersionTx leaves through
  // here and does not reach its own insertMetaTx.
  if (auto e = rebuildKeyHeadsTx(tx, v.Bucket, v.Key); !e) return e;
  return insertMetaTx(tx, v);
}
}  // namespace

// Stores the row, then updates the heads, then stores the metadata. It leaves the current row
// alone: the caller must follow with recomputeCurrentTx in the same transaction, or the pointer
// and the conflict flag stay those of the old heads.
Status insertVersionTx(Tx& tx, const Version& v) {
  auto s = tx.conn.prepare("INSERT INTO versions(" KIVO_VERSION_COLS ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s) return fail(s.error());
  if (auto e = s->args(v.Bucket, v.Key, v.VersionID, v.HLC, v.AuthorNode, v.ContentHash, v.Size, v.ContentType,
                       v.ETag, v.Deleted, encodePredecessor(v.Predecessor), v.CreatedWall)
                   .exec();
      !e)
    return e;
  if (auto e = indexHeadTx(tx, v); !e) return e;
  // A version naming a purged one supersedes what that one did (rare: a write racing
  // the purge on another node), so only then are the object's heads derived again.
  for (const auto& p : v.Predecessor) {
    auto purged = isPurgedOn(tx.conn, p);
    if (!purged) return fail(purged.error());
    // The rebuild covers the whole object, so the first purged predecessor is enough and the rest
    // need no check.
    if (*purged) return rebuildThenMeta(tx, v);
  }
  return insertMetaTx(tx, v);
}

// Fills both index tables anew from the predecessor lists of all stored versions. The superseded
// marks must be complete before the heads are inserted, because a head is defined as a version
// without a mark. The loop writes only to superseded and heads while it steps through versions, so
// the rows being read do not change under it.
Status buildHeadsIndexTx(Tx& tx) {
  for (const char* sql : {"DELETE FROM heads", "DELETE FROM superseded"}) {
    if (auto e = tx.conn.exec(sql); !e) return e;
  }
  auto all = tx.conn.prepare("SELECT bucket, key, predecessor FROM versions");
  if (!all) return fail(all.error());
  for (;;) {
    auto row = all->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string bucket = all->colText(0), key = all->colText(1);
    for (const auto& p : decodePredecessor(all->colText(2))) {
      if (auto e = markSupersededTx(tx, bucket, key, p); !e) return e;
    }
  }
  auto heads = tx.conn.prepare(
      "INSERT INTO heads(bucket, key, version_id) SELECT bucket, key, version_id FROM versions v WHERE NOT EXISTS "
      "(SELECT 1 FROM superseded s WHERE s.bucket = v.bucket AND s.key = v.key AND s.version_id = v.version_id)");
  if (!heads) return fail(heads.error());
  if (auto e = heads->exec(); !e) return e;
  // The flag is written last and in the same transaction, so it is set only if both tables were
  // filled. The upsert lets the build run again over an existing flag.
  auto flag = tx.conn.prepare("INSERT INTO meta(k, v) VALUES(?, '1') ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  if (!flag) return fail(flag.error());
  return flag->args(kHeadsIndexed).exec();
}

Result<UserMeta> loadUserMeta(sqlite::Conn& c, std::string_view versionID) {
  auto s = c.prepare("SELECT meta FROM version_meta WHERE version_id = ?");
  if (!s) return fail(s.error());
  s->args(versionID);
  auto row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return UserMeta{};
  return decodeUserMeta(s->colText(0));
}

namespace {
// Binds `args` to a just prepared query over KIVO_VERSION_COLS and reads all its rows; a
// failed prepare is passed on.
Result<std::vector<Version>> scanVersions(Result<sqlite::Stmt>& s, const auto&... args) {
  if (!s) return fail(s.error());
  s->args(args...);
  std::vector<Version> out;
  for (;;) {
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(scanVersion(*s));
  }
}
}  // namespace

Result<std::vector<Version>> loadVersionsTx(Tx& tx, std::string_view bucket, std::string_view key) {
  auto s = tx.conn.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ?");
  return scanVersions(s, bucket, key);
}

Result<std::vector<Version>> loadHeadsTx(Tx& tx, std::string_view bucket, std::string_view key) {
  // The ids come from the heads index and the rows from versions, hence bucket and key are bound
  // twice. The rows carry no Meta; Resolve loads it for the one it picks.
  auto s = tx.conn.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ? AND version_id IN "
                           "(SELECT version_id FROM heads WHERE bucket = ? AND key = ?)");
  return scanVersions(s, bucket, key, bucket, key);
}

// Derives the pointer from the heads index, so it must run after the index is updated. Returns the
// winner's id, or an empty string when no head is left. A delete marker takes part like any other
// head: if it wins, the row names it, and readers such as GetCurrent have to look at Deleted.
Result<std::string> recomputeCurrentTx(Tx& tx, std::string_view bucket, std::string_view key) {
  auto loaded = loadHeadsTx(tx, bucket, key);
  if (!loaded) return fail(loaded.error());
  const auto& hs = *loaded;
  // Without heads there is nothing to point at; the old row has to go, or it would keep naming a
  // version that is no longer a head.
  if (hs.empty()) {
    auto d = tx.conn.prepare("DELETE FROM current WHERE bucket = ? AND key = ?");
    if (!d) return fail(d.error());
    if (auto e = d->args(bucket, key).exec(); !e) return fail(e.error());
    return std::string();
  }
  const Version* w = winner(hs);
  // An existing row gets both columns replaced, so the flag also clears: two heads store
  // conflicted = 1, and once a version supersedes both, the same statement stores 0.
  auto u = tx.conn.prepare(
      "INSERT INTO current(bucket, key, version_id, conflicted) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(bucket, key) DO UPDATE SET version_id = excluded.version_id, conflicted = excluded.conflicted");
  if (!u) return fail(u.error());
  if (auto e = u->args(bucket, key, w->VersionID, hs.size() > 1).exec(); !e) return fail(e.error());
  return w->VersionID;
}

namespace {
constexpr const char* kCurrentID = "SELECT version_id FROM current WHERE bucket = ? AND key = ?";

// An empty string means the key has no current row, which callers treat as a key that does not
// exist, not as an error.
Result<std::string> currentIDOn(sqlite::Conn& c, std::string_view bucket, std::string_view key) {
  auto s = c.prepare(kCurrentID);
  if (!s) return fail(s.error());
  s->args(bucket, key);
  auto row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::string();
  return s->colText(0);
}
}  // namespace

Result<std::string> currentVersionIDTx(Tx& tx, std::string_view bucket, std::string_view key) {
  return currentIDOn(tx.conn, bucket, key);
}

Result<std::string> versionHLCTx(Tx& tx, std::string_view bucket, std::string_view key, std::string_view versionID) {
  auto s = tx.conn.prepare("SELECT hlc FROM versions WHERE bucket = ? AND key = ? AND version_id = ?");
  if (!s) return fail(s.error());
  auto row = s->args(bucket, key, versionID).step();
  if (!row) return fail(row.error());
  // The id is expected to come from the current row, so a missing version means the two tables
  // disagree. It is reported as an error of its own and not as ErrNoSuchKey, which would read as
  // an absent key.
  if (!*row) return fail(Error("store: current version " + std::string(versionID) + " has no row"));
  return s->colText(0);
}

Result<std::string> Store::currentVersionID(std::string_view bucket, std::string_view key) {
  std::string out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto r = currentIDOn(c, bucket, key);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// ---- Writes ----

namespace {
// What a WriteCondition is tested against: the version `id` of the key, or none when
// `id` is empty or names a delete marker.
Result<std::optional<Version>> conditionSubjectTx(Tx& tx, std::string_view bucket, std::string_view key,
                                                  std::string_view id) {
  if (id.empty()) return std::optional<Version>();
  auto s = tx.conn.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ? AND version_id = ?");
  auto rows = scanVersions(s, bucket, key, id);
  if (!rows) return fail(rows.error());
  // Meta is not loaded for the version handed to the condition.
  if (rows->empty() || rows->front().Deleted) return std::optional<Version>();
  return std::optional<Version>(std::move(rows->front()));
}
}  // namespace

// Stamps v (a fresh local version whose blob, if any, is in place) as this node's,
// inserts it superseding the current version, recomputes the current row and persists
// the stamp. The stamp is taken inside the write transaction, after the predecessor is
// known: writers of one key commit one after another, so their stamps rise along the
// chain in commit order (a stamp taken before the lock could lose to a later writer's
// and leave a newer version older than the one it supersedes). A `condition` is tested
// against the current version in the same transaction. On failure the blob is removed
// again.
Result<Version> Store::commitNewVersion(Version v, const WriteCondition& condition) {
  auto st = withWriteTx([&](Tx& tx) -> Status {
    auto cur = currentVersionIDTx(tx, v.Bucket, v.Key);
    if (!cur) return fail(cur.error());
    if (condition) {
      auto subject = conditionSubjectTx(tx, v.Bucket, v.Key, *cur);
      if (!subject) return fail(subject.error());
      // The condition gets null for a key that is absent or deleted. At this point `v` has its
      // content fields, but its predecessor, stamp and author are not set yet. The subject lives
      // only in this block, so a condition must not keep the pointer.
      if (auto e = condition(*subject ? &**subject : nullptr, v); !e) return e;
    }
    // Only the current version is superseded, not every head. With heads B (current) and C, a new
    // D names B alone: the heads become D and C, and the key stays conflicted until Resolve names
    // them all.
    v.Predecessor.clear();
    std::vector<std::string> predHLCs;
    if (!cur->empty()) {
      auto h = versionHLCTx(tx, v.Bucket, v.Key, *cur);
      if (!h) return fail(h.error());
      v.Predecessor.push_back(*cur);
      predHLCs.push_back(std::move(*h));
    }
    const hlc::Stamp stamp = stampAboveTx(predHLCs);
    v.HLC = stamp.Encode();
    v.AuthorNode = nodeID_;
    v.CreatedWall = shownWall(stamp);
    if (auto e = insertVersionTx(tx, v); !e) return e;
    if (auto r = recomputeCurrentTx(tx, v.Bucket, v.Key); !r) return fail(r.error());
    // The stamp is persisted together with the version that carries it, so neither is committed
    // without the other.
    return persistStampTx(tx, stamp);
  });
  if (!st) {
    // The blob was put in place before the transaction, so undoing the rows does not remove it. A
    // delete marker has none.
    if (!v.Deleted) removeBlob(v.VersionID);
    return fail(st.error());
  }
  // True without reading the pointer back: the old current version had won over the other heads,
  // and the new stamp is above it. The events come after the commit, so listeners are not told of
  // a version that failed to be stored.
  v.IsCurrent = true;
  fireLocalVersion(v);
  fireChange(ChangeEvent{"object", v.Bucket, v.Key, false});
  return v;
}

// Gives a stamp above each predecessor whose text parses. If the clock gives 100 and the
// predecessors are 90 and 120, the first changes nothing and the second is merged, which lifts the
// stamp past 120. An equal stamp is merged too, since a tie would not order the new version after
// the old. Text that does not parse is skipped.
hlc::Stamp Store::stampAboveTx(const std::vector<std::string>& predecessorHLCs) {
  hlc::Stamp stamp = clock_->Now();
  for (const auto& text : predecessorHLCs) {
    // A predecessor from a peer whose clock runs ahead: merge it, so the new stamp
    // still sorts after it.
    if (auto p = hlc::Parse(text); p && hlc::Compare(*p, stamp) >= 0) stamp = clock_->Update(*p);
  }
  return stamp;
}

Result<Version> Store::PutVersion(std::string_view bucket, std::string_view key, std::string_view contentType,
                                  const Reader& reader, const UserMeta& meta, const WriteCondition& condition) {
  return PutVersionWithID(NewVersionID(), bucket, key, contentType, reader, meta, condition);
}

Result<Version> Store::PutVersionWithID(std::string_view id, std::string_view bucket, std::string_view key,
                                        std::string_view contentType, const Reader& reader, const UserMeta& meta,
                                        const WriteCondition& condition) {
  // The id becomes part of the blob's path, so it is checked before blobPath uses it.
  if (!verid::Valid(id)) return fail(Error("store: invalid version id"));
  // The blob is renamed over its path: an id in use would replace, then on failure
  // remove, another version's content.
  std::error_code ec;
  // An error from the lookup leaves it open whether the blob exists, and is refused like an id in
  // use.
  if (std::filesystem::exists(blobPath(id), ec) || ec) return fail(Error("store: version id already in use"));
  // Metadata and bucket are checked before the reader is consumed, so a request refused here has
  // written no blob.
  if (auto st = checkUserMeta(meta); !st) return fail(st.error());
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  // Once the blob is written, commitNewVersion is responsible for it and removes it if the commit
  // fails.
  auto info = writeBlob(id, reader);
  if (!info) return fail(info.error());
  return commitNewVersion(contentVersion(bucket, key, std::string(id), *info, std::string(contentType), meta),
                          condition);
}

Result<Version> Store::PutVersionFromFile(std::string_view bucket, std::string_view key, std::string_view contentType,
                                          const std::filesystem::path& path, const BlobInfo& info,
                                          const UserMeta& meta) {
  // The file is ours from here on: removed on every path that does not commit it.
  TempFile t(path, -1);
  if (auto st = checkUserMeta(meta); !st) return fail(st.error());
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  t.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (t.fd < 0) return failWrap("store: write blob", errnoError("open " + path.string(), errno));
  struct stat sb {};
  // The path must be a regular file of exactly the size in `info`. Only the size is compared here:
  // the content hash and ETag are stored as given, so the caller must have computed them from
  // these same bytes.
  if (::fstat(t.fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size != info.Size) return fail(ErrIntegrity);
  // The content is synced before commitTemp puts it at its final path; in the other order a crash
  // could leave a blob under its final name without all its data.
  if (auto st = syncClose(*env_, t, "store: fsync blob"); !st) return fail(st.error());
  const std::string id = NewVersionID();
  if (auto st = commitTemp(*env_, t, blobPath(id), "store: commit blob"); !st) {
    // A commit that fails part way may already have put the file at the blob's path, which is not
    // the path `t` was given.
    removeBlob(id);
    return fail(st.error());
  }
  return commitNewVersion(contentVersion(bucket, key, id, info, std::string(contentType), meta));
}

Result<Version> Store::CopyVersion(const Version& src, std::string_view dstBucket, std::string_view dstKey,
                                   std::string_view contentType, const std::optional<UserMeta>& meta,
                                   const WriteCondition& condition) {
  if (src.Deleted) return fail(ErrNoSuchKey);
  // No value keeps the source's metadata, while an empty map clears it. In the first case src.Meta
  // must have been loaded: GetVersion and GetCurrent do so, the listing methods do not.
  const UserMeta& newMeta = meta ? *meta : src.Meta;
  if (auto st = checkUserMeta(newMeta); !st) return fail(st.error());
  if (auto st = requireLiveBucket(dstBucket); !st) return fail(st.error());
  const std::string id = NewVersionID();
  // Blobs are addressed by version id, so the copy needs its own under the new id. Its bytes are
  // the same, which is why hash, ETag and size below are taken from the source without reading the
  // content again.
  if (auto st = copyBlob(src.VersionID, id); !st) return fail(st.error());
  return commitNewVersion(contentVersion(dstBucket, dstKey, id, BlobInfo{src.ContentHash, src.ETag, src.Size},
                                         contentType.empty() ? src.ContentType : std::string(contentType), newMeta),
                          condition);
}

// Deleting adds a marker version and removes no content; the older versions stay readable by id. A
// key that is absent, or whose current version is already a marker, gives ErrNoSuchKey, so
// repeated deletes do not pile up markers.
Result<Version> Store::DeleteObject(std::string_view bucket, std::string_view key) {
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  // Taken before the write lock: the id generator's lock is never held inside it.
  const std::string id = NewVersionID();
  Version m;
  auto st = withWriteTx([&](Tx& tx) -> Status {
    auto cur = currentVersionIDTx(tx, bucket, key);
    if (!cur) return fail(cur.error());
    if (cur->empty()) return fail(ErrNoSuchKey);
    auto s = tx.conn.prepare("SELECT deleted, hlc FROM versions WHERE bucket = ? AND key = ? AND version_id = ?");
    if (!s) return fail(s.error());
    s->args(bucket, key, *cur);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(Error("store: current version " + *cur + " has no row"));
    if (s->colInt(0) != 0) return fail(ErrNoSuchKey);
    const hlc::Stamp stamp = stampAboveTx({s->colText(1)});
    m.Bucket = std::string(bucket);
    m.Key = std::string(key);
    m.VersionID = id;
    m.HLC = stamp.Encode();
    m.AuthorNode = nodeID_;
    m.Deleted = true;
    // As with a new content version, only the current head is superseded; other heads of a
    // conflicted key stay heads beside the marker.
    m.Predecessor = {*cur};
    m.CreatedWall = shownWall(stamp);
    if (auto e = insertVersionTx(tx, m); !e) return e;
    if (auto r = recomputeCurrentTx(tx, bucket, key); !r) return fail(r.error());
    return persistStampTx(tx, stamp);
  });
  if (!st) return fail(st.error());
  fireLocalVersion(m);
  fireChange(ChangeEvent{"object", m.Bucket, m.Key, true});
  return m;
}

// ---- Reads ----

Result<Version> Store::GetVersion(std::string_view bucket, std::string_view key, std::string_view versionID) {
  Version v;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ? AND version_id = ?");
    if (!s) return fail(s.error());
    s->args(bucket, key, versionID);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNoSuchVersion);
    v = scanVersion(*s);
    auto meta = loadUserMeta(c, v.VersionID);
    if (!meta) return fail(meta.error());
    v.Meta = std::move(*meta);
    return ok();
  });
  if (!st) return fail(st.error());
  return v;
}

Result<Version> Store::GetCurrent(std::string_view bucket, std::string_view key) {
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  // Pointer and row are read in two steps. If a write commits in between, the result is the
  // version that was current at the first read; version rows are not changed by later writes, so
  // its fields still belong together.
  auto cur = currentVersionID(bucket, key);
  if (!cur) return fail(cur.error());
  if (cur->empty()) return fail(ErrNoSuchKey);
  auto v = GetVersion(bucket, key, *cur);
  if (!v) return fail(v.error());
  // The pointer may name a delete marker, which to a reader is the same as no object.
  if (v->Deleted) return fail(ErrNoSuchKey);
  v->IsCurrent = true;
  return v;
}

Result<std::vector<Version>> Store::ListVersions(std::string_view bucket, std::string_view key) {
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  std::vector<Version> out;
  std::string cur;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ? ORDER BY hlc DESC");
    auto rows = scanVersions(s, bucket, key);
    if (!rows) return fail(rows.error());
    out = std::move(*rows);
    // Delete markers count as history: a key whose current version is a marker is still listed,
    // and only a key without any version is missing.
    if (out.empty()) return fail(ErrNoSuchKey);
    if (auto r = currentIDOn(c, bucket, key)) cur = std::move(*r);
    return ok();
  });
  if (!st) return fail(st.error());
  for (auto& v : out) v.IsCurrent = !cur.empty() && v.VersionID == cur;
  return out;
}

Result<std::vector<Version>> Store::ListVersionsPage(std::string_view bucket, std::string_view key,
                                                     std::string_view after, std::size_t limit) {
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  std::vector<Version> out;
  std::string cur;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    std::string afterHLC;
    // The marker is a version id, but the page order starts with the stamp, so the stamp is looked
    // up first. An id this key does not have is an error here, unlike in ListVersionsFrom.
    if (!after.empty()) {
      auto at = c.prepare("SELECT hlc FROM versions WHERE bucket = ? AND key = ? AND version_id = ?");
      if (!at) return fail(at.error());
      auto row = at->args(bucket, key, after).step();
      if (!row) return fail(row.error());
      if (!*row) return fail(ErrNoSuchVersion);
      afterHLC = at->colText(0);
    }
    // The version id breaks ties between equal stamps, so paging neither skips nor repeats a row.
    // With (h3, b), (h3, a), (h2, c) and `after` = b, the next page starts with a, for its stamp
    // is equal and its id lower, and goes on with c.
    auto s = after.empty()
                 ? c.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ? "
                             "ORDER BY hlc DESC, version_id DESC LIMIT ?")
                 : c.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ? AND "
                             "(hlc < ? OR (hlc = ? AND version_id < ?)) ORDER BY hlc DESC, version_id DESC LIMIT ?");
    auto rows = after.empty() ? scanVersions(s, bucket, key, static_cast<std::int64_t>(limit))
                              : scanVersions(s, bucket, key, afterHLC, afterHLC, after, static_cast<std::int64_t>(limit));
    if (!rows) return fail(rows.error());
    out = std::move(*rows);
    // An empty page after a marker is just the end of the history; only an empty first page means
    // the key does not exist.
    if (out.empty() && after.empty()) return fail(ErrNoSuchKey);
    if (auto r = currentIDOn(c, bucket, key)) cur = std::move(*r);
    return ok();
  });
  if (!st) return fail(st.error());
  for (auto& v : out) v.IsCurrent = !cur.empty() && v.VersionID == cur;
  return out;
}

Result<std::vector<Version>> Store::ListVersionsFrom(std::string_view bucketID, std::string_view from,
                                                     bool inclusive, std::string_view afterVersionID,
                                                     const std::optional<std::string>& before, std::size_t limit) {
// Each row also names its key's current version (read with the row, so a page of many
// keys costs one statement).
#define KIVO_LISTED_COLS \
  KIVO_VERSION_COLS ", (SELECT c.version_id FROM current c WHERE c.bucket = versions.bucket AND c.key = versions.key)"
// The parameters are numbered so that all forms share their meaning: ?1 bucket, ?2 key, ?3 limit.
// ?4 appears only in the forms with an upper key bound and is bound only for them.
#define KIVO_VERSIONS_FROM(where, bound)                                                        \
  "SELECT " KIVO_LISTED_COLS " FROM versions WHERE bucket = ?1 AND " where bound              \
  " ORDER BY key, hlc DESC, version_id DESC LIMIT ?3"
  // Statements are cached by their text's address: one constant per form.
  static constexpr const char* kKeys[2][2] = {
      {KIVO_VERSIONS_FROM("key > ?2", ""), KIVO_VERSIONS_FROM("key > ?2", " AND key < ?4")},
      {KIVO_VERSIONS_FROM("key >= ?2", ""), KIVO_VERSIONS_FROM("key >= ?2", " AND key < ?4")},
  };
  // The older versions of one key, below the marker in (hlc, version_id) order. ?4 is the marker's
  // stamp here, not the key bound it is in kKeys.
  static constexpr const char* kOlder =
      "SELECT " KIVO_LISTED_COLS " FROM versions WHERE bucket = ?1 AND key = ?2 AND "
      "(hlc < ?4 OR (hlc = ?4 AND version_id < ?5)) ORDER BY hlc DESC, version_id DESC LIMIT ?3";
#undef KIVO_VERSIONS_FROM
#undef KIVO_LISTED_COLS
  std::vector<Version> out;
  // Appends to `out`, so the two statements below can fill one page in turn.
  auto read = [&](sqlite::Stmt& s) -> Status {
    for (;;) {
      auto row = s.step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      Version v = scanVersion(s);
      // KIVO_VERSION_COLS takes indexes 0 to 11, so the current id added by KIVO_LISTED_COLS is at
      // 12. A column added to the list moves this index.
      v.IsCurrent = v.VersionID == s.colText(12);
      out.push_back(std::move(v));
    }
  };
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    bool fromInclusive = inclusive;
    if (!afterVersionID.empty()) {
      // The rest of the marker key's history first, then the keys after it.
      auto at = c.prepare("SELECT hlc FROM versions WHERE bucket = ? AND key = ? AND version_id = ?");
      if (!at) return fail(at.error());
      auto row = at->args(bucketID, from, afterVersionID).step();
      if (!row) return fail(row.error());
      if (*row) {
        std::string hlc = at->colText(0);
        auto s = c.prepare(kOlder);
        if (!s) return fail(s.error());
        s->bind(1, bucketID).bind(2, from).bind(3, static_cast<std::int64_t>(limit)).bind(4, hlc).bind(5, afterVersionID);
        if (auto r = read(*s); !r) return r;
      }
      fromInclusive = false;  // an unknown version marker skips its key, as S3 does
    }
    // The second query only fills what is left of the page: with limit 5 and three older versions
    // of the marker key, it asks for 2 rows from the keys after it. A page that is already full
    // skips it.
    if (out.size() < limit) {
      // The first index picks key >= from or key > from, the second whether there is an upper
      // bound, which is exclusive.
      auto s = c.prepare(kKeys[fromInclusive ? 1 : 0][before ? 1 : 0]);
      if (!s) return fail(s.error());
      s->bind(1, bucketID).bind(2, from).bind(3, static_cast<std::int64_t>(limit - out.size()));
      if (before) s->bind(4, *before);
      if (auto r = read(*s); !r) return r;
    }
    return ok();
  });
  if (!st) return failWrap("store: list versions", st.error());
  return out;
}

Result<std::vector<Conflict>> Store::ListConflicts() {
  // The keys are collected first and their histories read afterwards, because ListVersions takes a
  // connection of its own through withConn; this way the first read is over before the others
  // begin.
  std::vector<std::pair<std::string, std::string>> keys;
  // Objects of deleted buckets are left out: they cannot be resolved, and one of
  // them must not make the whole list unavailable.
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(
        "SELECT c.bucket, c.key FROM current c JOIN buckets b ON b.bucket_id = c.bucket AND b.deleted = 0 "
        "WHERE c.conflicted = 1 ORDER BY c.bucket, c.key");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      keys.emplace_back(s->colText(0), s->colText(1));
    }
  });
  if (!st) return fail(st.error());
  std::vector<Conflict> out;
  for (auto& [bucket, key] : keys) {
    auto vs = ListVersions(bucket, key);
    if (!vs) {
      // Deleted (or emptied) since the first read: same rule as above.
      if (vs.error().is(ErrNoSuchBucket) || vs.error().is(ErrNoSuchKey)) continue;
      return fail(vs.error());
    }
    auto hs = heads(*vs);
    // Newest first, so with distinct stamps the first entry is the one winner() would pick. Heads
    // with equal stamps keep the order ListVersions gave them.
    std::stable_sort(hs.begin(), hs.end(),
                     [](const Version& a, const Version& b) { return compareHLC(a.HLC, b.HLC) > 0; });
    out.push_back(Conflict{bucket, key, std::move(hs)});
  }
  return out;
}

// Ends a conflict by adding a version with the chosen head's content that names every head as
// predecessor. With heads B and C and B chosen, the new D names both, both leave the heads index,
// and D is the only head, so recomputeCurrentTx clears the conflict flag. The versions not chosen
// stay in the history.
Result<Version> Store::Resolve(std::string_view bucket, std::string_view key, std::string_view winnerVersionID) {
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  const std::string id = NewVersionID();  // before the write lock, as in DeleteObject
  Version nv;
  bool copied = false;
  auto st = withWriteTx([&](Tx& tx) -> Status {
    auto loaded = loadHeadsTx(tx, bucket, key);
    if (!loaded) return fail(loaded.error());
    if (loaded->empty()) return fail(ErrNoSuchKey);
    const auto& hs = *loaded;
    std::vector<std::string> preds, predHLCs;
    const Version* chosen = nullptr;
    for (const auto& h : hs) {
      preds.push_back(h.VersionID);
      predHLCs.push_back(h.HLC);
      if (h.VersionID == winnerVersionID) chosen = &h;
    }
    // The chosen id must be a head at this moment. One that a concurrent write has superseded
    // since the caller listed the conflict is refused, even though its row still exists.
    if (chosen == nullptr) return fail(ErrNoSuchVersion);
    if (!chosen->Deleted) {
      // The head is known only inside the transaction, so the copy is made here. `copied` is set
      // only after it succeeds and lives outside the lambda, so that a later failure removes the
      // blob.
      if (auto e = copyBlob(chosen->VersionID, id); !e) return e;
      copied = true;
    }
    // All heads are passed, not just the chosen one: the new version supersedes each of them and
    // has to sort after the newest, which may be one that was not chosen.
    const hlc::Stamp stamp = stampAboveTx(predHLCs);
    nv.Bucket = std::string(bucket);
    nv.Key = std::string(key);
    nv.VersionID = id;
    nv.HLC = stamp.Encode();
    nv.AuthorNode = nodeID_;
    nv.ContentHash = chosen->ContentHash;
    nv.Size = chosen->Size;
    nv.ContentType = chosen->ContentType;
    nv.ETag = chosen->ETag;
    // Choosing a delete marker settles the conflict as a deletion: the new version is a marker
    // too, with no blob copied and no metadata loaded.
    nv.Deleted = chosen->Deleted;
    nv.Predecessor = std::move(preds);
    nv.CreatedWall = shownWall(stamp);
    if (!chosen->Deleted) {
      auto meta = loadUserMeta(tx.conn, chosen->VersionID);
      if (!meta) return fail(meta.error());
      nv.Meta = std::move(*meta);
    }
    if (auto e = insertVersionTx(tx, nv); !e) return e;
    if (auto r = recomputeCurrentTx(tx, bucket, key); !r) return fail(r.error());
    return persistStampTx(tx, stamp);
  });
  if (!st) {
    if (copied) removeBlob(id);
    return fail(st.error());
  }
  nv.IsCurrent = true;
  fireLocalVersion(nv);
  // The event says deleted when a marker was chosen, just as DeleteObject reports it.
  fireChange(ChangeEvent{"object", nv.Bucket, nv.Key, nv.Deleted});
  return nv;
}

}  // namespace kivo::store
