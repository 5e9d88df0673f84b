// Permanent version deletes: the purge of one version, the records that keep it gone
// on every node, and the heads derived again from what is left.
//
// A purged version leaves a record (table purged) with the version's own predecessor
// list. Heads are then derived as: a remaining version is superseded when a remaining
// version names it, directly or through a chain of purged versions. This depends only
// on the sets of versions and records, so nodes that receive the same versions and
// records in any order (a purge racing a write on another node) derive the same heads,
// current version and conflict flag.
#include <algorithm>
#include <map>
#include <set>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "logging/log.hpp"
#include "store/internal.hpp"
#include "verid/verid.hpp"

namespace kivo::store {

namespace {

PurgeRecord scanPurge(const sqlite::Stmt& s) {
  PurgeRecord r;
  r.Bucket = s.colText(0);
  r.Key = s.colText(1);
  r.VersionID = s.colText(2);
  r.HLC = s.colText(3);
  r.AuthorNode = s.colText(4);
  r.Predecessor = decodePredecessor(s.colText(5));
  return r;
}

Result<std::optional<PurgeRecord>> purgeOn(sqlite::Conn& c, std::string_view versionID) {
  auto s = c.prepare("SELECT bucket, key, version_id, hlc, author_node, predecessor FROM purged WHERE version_id = ?");
  if (!s) return fail(s.error());
  s->args(versionID);
  auto row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<PurgeRecord>();
  return std::optional<PurgeRecord>(scanPurge(*s));
}

Status insertPurgeTx(Tx& tx, const PurgeRecord& r) {
  auto s = tx.conn.prepare(
      "INSERT OR IGNORE INTO purged(bucket, key, version_id, hlc, author_node, predecessor) VALUES(?, ?, ?, ?, ?, ?)");
  if (!s) return fail(s.error());
  return s->args(r.Bucket, r.Key, r.VersionID, r.HLC, r.AuthorNode, encodePredecessor(r.Predecessor)).exec();
}

// Removes the version's rows (the version, its metadata, its head entry).
Status deleteVersionRowsTx(Tx& tx, const Version& v) {
  for (const char* sql : {"DELETE FROM versions WHERE bucket = ? AND key = ? AND version_id = ?",
                          "DELETE FROM heads WHERE bucket = ? AND key = ? AND version_id = ?"}) {
    auto s = tx.conn.prepare(sql);
    if (!s) return fail(s.error());
    if (auto e = s->args(v.Bucket, v.Key, v.VersionID).exec(); !e) return e;
  }
  auto m = tx.conn.prepare("DELETE FROM version_meta WHERE version_id = ?");
  if (!m) return fail(m.error());
  return m->args(v.VersionID).exec();
}

Result<std::optional<Version>> versionByTripleTx(Tx& tx, std::string_view bucket, std::string_view key,
                                                 std::string_view id) {
  auto s = tx.conn.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ? AND version_id = ?");
  if (!s) return fail(s.error());
  s->args(bucket, key, id);
  auto row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Version>();
  return std::optional<Version>(scanVersion(*s));
}

constexpr const char* kVersionPredecessors = "SELECT version_id, predecessor FROM versions WHERE bucket = ? AND key = ?";
constexpr const char* kPurgedPredecessors = "SELECT version_id, predecessor FROM purged WHERE bucket = ? AND key = ?";

// Calls `row` with the version id and predecessors of every row that `sql` (one of the
// two above) selects for one key.
template <typename Row>
Status eachPredecessorRowTx(Tx& tx, const char* sql, std::string_view bucket, std::string_view key, Row row) {
  auto s = tx.conn.prepare(sql);
  if (!s) return fail(s.error());
  s->args(bucket, key);
  for (;;) {
    auto step = s->step();
    if (!step) return fail(step.error());
    if (!*step) return ok();
    row(s->colText(0), decodePredecessor(s->colText(1)));
  }
}

}  // namespace

Status rebuildKeyHeadsTx(Tx& tx, std::string_view bucket, std::string_view key) {
  std::vector<std::pair<std::string, std::vector<std::string>>> remaining;
  if (auto st = eachPredecessorRowTx(tx, kVersionPredecessors, bucket, key,
                                     [&](std::string id, std::vector<std::string> preds) {
                                       remaining.emplace_back(std::move(id), std::move(preds));
                                     });
      !st)
    return st;
  std::map<std::string, std::vector<std::string>> purged;
  if (auto st = eachPredecessorRowTx(tx, kPurgedPredecessors, bucket, key,
                                     [&](std::string id, std::vector<std::string> preds) {
                                       purged.emplace(std::move(id), std::move(preds));
                                     });
      !st)
    return st;
  std::set<std::string> superseded;
  std::vector<std::string> work;
  for (const auto& [id, preds] : remaining) work.insert(work.end(), preds.begin(), preds.end());
  while (!work.empty()) {
    std::string id = std::move(work.back());
    work.pop_back();
    if (!superseded.insert(id).second) continue;
    if (auto it = purged.find(id); it != purged.end()) work.insert(work.end(), it->second.begin(), it->second.end());
  }
  for (const char* sql :
       {"DELETE FROM heads WHERE bucket = ? AND key = ?", "DELETE FROM superseded WHERE bucket = ? AND key = ?"}) {
    auto s = tx.conn.prepare(sql);
    if (!s) return fail(s.error());
    if (auto e = s->args(bucket, key).exec(); !e) return e;
  }
  for (const auto& id : superseded) {
    auto s = tx.conn.prepare("INSERT INTO superseded(bucket, key, version_id) VALUES(?, ?, ?)");
    if (!s) return fail(s.error());
    if (auto e = s->args(bucket, key, id).exec(); !e) return e;
  }
  for (const auto& [id, preds] : remaining) {
    if (superseded.contains(id)) continue;
    auto s = tx.conn.prepare("INSERT INTO heads(bucket, key, version_id) VALUES(?, ?, ?)");
    if (!s) return fail(s.error());
    if (auto e = s->args(bucket, key, id).exec(); !e) return e;
  }
  return ok();
}

Result<bool> isPurgedOn(sqlite::Conn& c, std::string_view versionID) {
  auto s = c.prepare("SELECT 1 FROM purged WHERE version_id = ?");
  if (!s) return fail(s.error());
  s->args(versionID);
  return s->step();
}

// The version's rows go, the record stays, and the object's heads and current row are
// derived again. The caller unlinks the blob after the commit.
Status purgeVersionTx(Tx& tx, const Version& v, const PurgeRecord& rec) {
  if (auto e = deleteVersionRowsTx(tx, v); !e) return e;
  if (auto e = insertPurgeTx(tx, rec); !e) return e;
  if (auto e = rebuildKeyHeadsTx(tx, v.Bucket, v.Key); !e) return e;
  if (auto r = recomputeCurrentTx(tx, v.Bucket, v.Key); !r) return fail(r.error());
  return ok();
}

Result<Version> Store::PurgeVersion(std::string_view bucket, std::string_view key, std::string_view versionID) {
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  Version gone;
  PurgeRecord rec;
  auto st = withWriteTx([&](Tx& tx) -> Status {
    // Stamped under the write lock, as versions are: purges commit in the order of their
    // stamps, so a purge never carries an older stamp than a write committed before it.
    const hlc::Stamp stamp = clock_->Now();
    auto v = versionByTripleTx(tx, bucket, key, versionID);
    if (!v) return fail(v.error());
    if (!*v) return fail(ErrNoSuchVersion);
    gone = std::move(**v);
    rec = PurgeRecord{gone.Bucket, gone.Key, gone.VersionID, stamp.Encode(), nodeID_, gone.Predecessor};
    if (auto e = purgeVersionTx(tx, gone, rec); !e) return e;
    return persistStampTx(tx, stamp);
  });
  if (!st) return fail(st.error());
  unlinkPurged(gone);
  fireLocalPurge(rec);
  fireChange(ChangeEvent{"object", gone.Bucket, gone.Key, true});
  return gone;
}

void Store::unlinkPurged(const Version& v) {
  if (v.Deleted) return;
  const auto path = blobPath(v.VersionID);
  if (auto f = env_->Fault("purge unlink", path); !f) {
    logging::warn("purged blob kept until the next open", {{"version", v.VersionID}, {"err", f.error()}});
    return;
  }
  removeBlob(v.VersionID);
  // Cached previews of the version: <versionID>_<size>.jpg in its shard.
  std::error_code ec;
  const auto dir = previews_ / verid::Shard(v.VersionID);
  const std::string prefix = v.VersionID + "_";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code rec;
      std::filesystem::remove(it->path(), rec);
    }
  }
}

Result<bool> Store::IsPurged(std::string_view versionID) {
  bool purged = false;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto r = isPurgedOn(c, versionID);
    if (!r) return fail(r.error());
    purged = *r;
    return ok();
  });
  if (!st) return fail(st.error());
  return purged;
}

Result<PurgeRecord> Store::GetPurge(std::string_view versionID) {
  std::optional<PurgeRecord> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto r = purgeOn(c, versionID);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return ok();
  });
  if (!st) return fail(st.error());
  if (!out) return fail(ErrNotFound);
  return std::move(*out);
}

Result<bool> Store::ApplyRemotePurge(const PurgeRecord& rec) {
  if (!verid::Valid(rec.VersionID)) return fail("store: invalid purge version_id " + hlc::Quote(rec.VersionID));
  if (rec.Bucket.empty() || rec.Key.empty()) return fail("store: purge record missing bucket/key");
  for (const auto& p : rec.Predecessor)
    if (!verid::Valid(p)) return fail("store: invalid purge predecessor " + hlc::Quote(p));
  auto parsed = hlc::Parse(rec.HLC);
  if (!parsed) return failWrap("store: bad purge hlc " + hlc::Quote(rec.HLC), parsed.error());
  const hlc::Stamp stamp = clock_->Update(*parsed);
  bool added = false;
  std::optional<Version> gone;
  auto st = withWriteTx([&](Tx& tx) -> Status {
    auto known = isPurgedOn(tx.conn, rec.VersionID);
    if (!known) return fail(known.error());
    if (*known) return ok();
    // The id of another object: a record must never remove what it does not name.
    auto other = tx.conn.prepare("SELECT 1 FROM versions WHERE version_id = ? AND (bucket <> ? OR key <> ?) LIMIT 1");
    if (!other) return fail(other.error());
    auto clash = other->args(rec.VersionID, rec.Bucket, rec.Key).step();
    if (!clash) return fail(clash.error());
    if (*clash) return fail("store: purge record names version_id " + hlc::Quote(rec.VersionID) + " of another object");
    auto v = versionByTripleTx(tx, rec.Bucket, rec.Key, rec.VersionID);
    if (!v) return fail(v.error());
    if (*v) {
      gone = std::move(**v);
      if (auto e = purgeVersionTx(tx, *gone, rec); !e) return e;
    } else {
      // Not held: the record alone, so the version is refused when a peer offers it,
      // and versions naming it supersede what it superseded.
      if (auto e = insertPurgeTx(tx, rec); !e) return e;
      if (auto e = rebuildKeyHeadsTx(tx, rec.Bucket, rec.Key); !e) return e;
      if (auto r = recomputeCurrentTx(tx, rec.Bucket, rec.Key); !r) return fail(r.error());
    }
    added = true;
    return persistStampTx(tx, stamp);
  });
  if (!st) return fail(st.error());
  if (gone) {
    unlinkPurged(*gone);
    fireChange(ChangeEvent{"object", gone->Bucket, gone->Key, true});
  }
  return added;
}

Result<PurgeDigest> Store::PurgeDigestOf(std::string_view bucket) {
  PurgeDigest out;
  std::optional<digest::Digest> h;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT version_id FROM purged WHERE bucket = ? ORDER BY version_id");
    if (!s) return fail(s.error());
    s->args(bucket);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      if (!h) h.emplace(digest::Algorithm::SHA256);
      h->update(s->colText(0));
      ++out.Count;
    }
  });
  if (!st) return fail(st.error());
  if (h) out.Digest = bytes::hexLower(h->finish());
  return out;
}

Result<std::vector<PurgeRecord>> Store::ListPurgesPage(std::string_view bucket, std::string_view afterVersionID,
                                                       std::size_t limit) {
  std::vector<PurgeRecord> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(
        "SELECT bucket, key, version_id, hlc, author_node, predecessor FROM purged WHERE bucket = ? AND "
        "version_id > ? ORDER BY version_id LIMIT ?");
    if (!s) return fail(s.error());
    s->args(bucket, afterVersionID, static_cast<std::int64_t>(limit));
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      out.push_back(scanPurge(*s));
    }
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::int64_t> Store::PurgeDeletedBuckets(std::int64_t deletedBeforeMs) {
  std::vector<std::string> due;
  auto listed = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT bucket_id, deleted_hlc FROM buckets WHERE deleted = 1");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      auto stamp = hlc::Parse(s->colText(1));
      if (stamp && stamp->WallMs < deletedBeforeMs) due.push_back(s->colText(0));
    }
  });
  if (!listed) return fail(listed.error());
  // A batch per transaction: the write lock is never held for long, and a crash keeps
  // what was committed (the next run carries on).
  constexpr std::int64_t kBatch = 256;
  std::int64_t purged = 0;
  for (const auto& bucket : due) {
    for (;;) {
      std::vector<Version> gone;
      auto st = withWriteTx([&](Tx& tx) -> Status {
        const hlc::Stamp stamp = clock_->Now();  // under the write lock (see PurgeVersion)
        // Deleted still: a newer record may have brought the bucket back meanwhile.
        auto live = tx.conn.prepare("SELECT 1 FROM buckets WHERE bucket_id = ? AND deleted = 1");
        if (!live) return fail(live.error());
        auto still = live->args(bucket).step();
        if (!still) return fail(still.error());
        if (!*still) return ok();
        auto s = tx.conn.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? LIMIT ?");
        if (!s) return fail(s.error());
        s->args(bucket, kBatch);
        for (;;) {
          auto row = s->step();
          if (!row) return fail(row.error());
          if (!*row) break;
          gone.push_back(scanVersion(*s));
        }
        for (const auto& v : gone) {
          PurgeRecord rec{v.Bucket, v.Key, v.VersionID, stamp.Encode(), nodeID_, v.Predecessor};
          if (auto e = purgeVersionTx(tx, v, rec); !e) return e;
        }
        return gone.empty() ? ok() : persistStampTx(tx, stamp);
      });
      if (!st) return fail(st.error());
      for (const auto& v : gone) unlinkPurged(v);
      purged += static_cast<std::int64_t>(gone.size());
      if (static_cast<std::int64_t>(gone.size()) < kBatch) break;
    }
  }
  if (purged > 0) logging::info("deleted buckets purged", {{"buckets", static_cast<std::int64_t>(due.size())}, {"versions", purged}});
  return purged;
}

std::vector<std::string> retentionVictims(const std::vector<Version>& versions, const std::set<std::string>& headIDs,
                                          const RetentionRule& rule, std::int64_t nowMs) {
  // When each non-current version stopped being current: the earliest version naming
  // it; its own time when none is left (superseded through purged versions).
  std::map<std::string, std::int64_t> since;
  for (const auto& v : versions)
    for (const auto& p : v.Predecessor) {
      auto [it, fresh] = since.emplace(p, v.CreatedWall);
      if (!fresh) it->second = std::min(it->second, v.CreatedWall);
    }
  std::vector<const Version*> old;
  for (const auto& v : versions)
    if (!headIDs.contains(v.VersionID)) old.push_back(&v);
  std::sort(old.begin(), old.end(), [](const Version* a, const Version* b) {
    int c = compareHLC(a->HLC, b->HLC);
    return c != 0 ? c > 0 : a->VersionID > b->VersionID;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < old.size(); ++i) {
    const Version& v = *old[i];
    auto it = since.find(v.VersionID);
    const std::int64_t stopped = it != since.end() ? it->second : v.CreatedWall;
    const bool tooMany = rule.MaxNoncurrent && i >= static_cast<std::size_t>(*rule.MaxNoncurrent);
    const bool tooOld = rule.NoncurrentDays && stopped < nowMs - *rule.NoncurrentDays * 24LL * 3600 * 1000;
    if (tooMany || tooOld) out.push_back(v.VersionID);
  }
  // A delete marker that hides nothing any more (the last thing left of its key).
  if (rule.ExpiredMarkers && versions.size() == out.size() + 1) {
    for (const auto& v : versions)
      if (headIDs.contains(v.VersionID) && v.Deleted) out.push_back(v.VersionID);
  }
  return out;
}

Result<std::int64_t> Store::ApplyRetention(const RetentionRule& nodeRule, std::int64_t nowMs) {
  // A bucket with a rule of its own follows it (and loses the delete markers that hide
  // nothing); every other bucket follows the node's rule.
  std::map<std::string, RetentionRule> bucketRules;
  auto rules = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT bucket_id, noncurrent_days, max_noncurrent FROM bucket_retention");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      bucketRules[s->colText(0)] = RetentionRule{s->colOptInt(1), s->colOptInt(2), true};
    }
  });
  if (!rules) return fail(rules.error());
  const bool nodeKeepsAll = !nodeRule.NoncurrentDays && !nodeRule.MaxNoncurrent && !nodeRule.ExpiredMarkers;
  if (nodeKeepsAll && bucketRules.empty()) return 0;
  auto ruleOf = [&](const std::string& bucket) -> const RetentionRule* {
    if (auto it = bucketRules.find(bucket); it != bucketRules.end()) return &it->second;
    return nodeKeepsAll ? nullptr : &nodeRule;
  };
  // Objects with history, and lone delete markers: only they can lose anything.
  std::vector<std::pair<std::string, std::string>> keys;
  auto listed = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(
        "SELECT v.bucket, v.key FROM versions v JOIN buckets b ON b.bucket_id = v.bucket AND b.deleted = 0 "
        "GROUP BY v.bucket, v.key HAVING COUNT(*) > 1 OR MAX(v.deleted) = 1");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      if (ruleOf(s->colText(0)) != nullptr) keys.emplace_back(s->colText(0), s->colText(1));
    }
  });
  if (!listed) return fail(listed.error());
  std::int64_t purged = 0;
  for (const auto& [bucket, key] : keys) {
    std::vector<Version> versions;
    std::set<std::string> headIDs;
    auto read = withConn([&](sqlite::Conn& c) -> Status {
      auto s = c.prepare("SELECT " KIVO_VERSION_COLS " FROM versions WHERE bucket = ? AND key = ?");
      if (!s) return fail(s.error());
      s->args(bucket, key);
      for (;;) {
        auto row = s->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        versions.push_back(scanVersion(*s));
      }
      auto h = c.prepare("SELECT version_id FROM heads WHERE bucket = ? AND key = ?");
      if (!h) return fail(h.error());
      h->args(bucket, key);
      for (;;) {
        auto row = h->step();
        if (!row) return fail(row.error());
        if (!*row) return ok();
        headIDs.insert(h->colText(0));
      }
    });
    if (!read) return fail(read.error());
    for (const auto& id : retentionVictims(versions, headIDs, *ruleOf(bucket), nowMs)) {
      auto gone = PurgeVersion(bucket, key, id);
      // Written or purged meanwhile (by a peer's record, or the bucket deleted): the
      // next run sees the new state.
      if (!gone) {
        if (gone.error().is(ErrNoSuchVersion) || gone.error().is(ErrNoSuchBucket)) continue;
        return fail(gone.error());
      }
      ++purged;
    }
  }
  if (purged > 0) logging::info("retention purged versions", {{"versions", purged}});
  return purged;
}

}  // namespace kivo::store
