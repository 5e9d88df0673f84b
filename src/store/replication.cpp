// The store's side of replication: existence tests, content by hash, verified
// application of a peer's version, and the per-shard digests of anti-entropy.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "logging/log.hpp"
#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "store/internal.hpp"
#include "verid/verid.hpp"

namespace kivo::store {

namespace {

// A concurrent apply of the same version committed first (never leaves this file).
const ErrorKind errAlreadyApplied{"already applied"};

bool fileExists(const std::filesystem::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0;
}

Result<bool> hasTriple(sqlite::Conn& c, std::string_view bucket, std::string_view key, std::string_view id) {
  auto s = c.prepare("SELECT 1 FROM versions WHERE bucket = ? AND key = ? AND version_id = ?");
  if (!s) return fail(s.error());
  s->args(bucket, key, id);
  return s->step();
}

// True when another object (a different bucket or key) already has a version with this id.
Result<bool> idUsedElsewhere(sqlite::Conn& c, std::string_view bucket, std::string_view key, std::string_view id) {
  auto s = c.prepare("SELECT 1 FROM versions WHERE version_id = ? AND (bucket <> ? OR key <> ?) LIMIT 1");
  if (!s) return fail(s.error());
  s->args(id, bucket, key);
  return s->step();
}

// What a failed apply knows about the blob file it put at the version's path.
struct Placement {
  bool created = false;  // the path was empty when this apply renamed its file there
  dev_t dev = 0;
  ino_t ino = 0;
};

Result<Placement> placementOf(const std::filesystem::path& p, bool existedBefore) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return fail(errnoError("stat " + p.string(), errno));
  return Placement{!existedBefore, sb.st_dev, sb.st_ino};
}

// Removes the blob at the version's path after a failed apply, unless a committed row
// (of any object) uses that version id. Runs under the write lock so that it cannot
// interleave with a commit. When the rows cannot be read (the store was closed since,
// or the database fails), the file goes only when `placed` proves it is the one this
// apply created: every apply renames a file of its own into place before it commits,
// so a file with our inode is one no other row was committed with. Without that proof
// the file is kept: a leaked file is better than a lost one.
void dropFailedApplyBlob(Store& store, std::mutex& writeMu, const Version& v, const Placement* placed) {
  const Internals s(store);
  std::lock_guard lk(writeMu);
  const auto path = s.blobPath(v.VersionID);
  bool checked = false, referenced = true;
  auto st = s.withConn([&](sqlite::Conn& c) -> Status {
    auto q = c.prepare("SELECT 1 FROM versions WHERE version_id = ? LIMIT 1");
    if (!q) return fail(q.error());
    q->args(v.VersionID);
    auto row = q->step();
    if (!row) return fail(row.error());
    referenced = *row;
    checked = true;
    return ok();
  });
  if (checked) {
    if (!referenced) s.removeBlob(v.VersionID);
    return;
  }
  struct stat sb {};
  const bool ours = placed != nullptr && placed->created && ::stat(path.c_str(), &sb) == 0 &&
                    sb.st_dev == placed->dev && sb.st_ino == placed->ino;
  if (ours) s.removeBlob(v.VersionID);
  logging::warn(ours ? "blob of failed remote version removed without a row check"
                     : "blob of failed remote version kept: its rows could not be checked",
                {{"version", v.VersionID}, {"err", st ? Error("no rows read") : st.error()}});
}

}  // namespace

Status ensureBucketRowTx(Tx& tx, std::string_view bucketID, const hlc::Stamp& stamp, std::string_view nodeID) {
  auto s = tx.conn.prepare("SELECT 1 FROM buckets WHERE bucket_id = ?");
  if (!s) return fail(s.error());
  s->args(bucketID);
  auto row = s->step();
  if (!row) return fail(row.error());
  if (*row) return ok();
  auto ins = tx.conn.prepare(
      "INSERT INTO buckets(bucket_id, name, created_hlc, author_node, deleted, deleted_hlc, created_wall) "
      "VALUES(?, ?, ?, ?, 0, '', ?)");
  if (!ins) return fail(ins.error());
  return ins->args(bucketID, bucketID, stamp.Encode(), nodeID, stamp.WallMs).exec();
}

Result<bool> Store::HasVersion(std::string_view bucket, std::string_view key, std::string_view versionID) {
  bool has = false;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto r = hasTriple(c, bucket, key, versionID);
    if (!r) return fail(r.error());
    has = *r;
    return ok();
  });
  if (!st) return fail(st.error());
  return has;
}

Result<std::string> Store::blobVersionForHash(std::string_view contentHash) {
  if (contentHash.empty()) return fail(ErrFileNotExist);
  std::string found;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT version_id FROM versions WHERE content_hash = ? AND deleted = 0");
    if (!s) return fail(s.error());
    s->args(contentHash);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      std::string id = s->colText(0);
      if (fileExists(blobPath(id))) {
        found = std::move(id);
        return ok();
      }
    }
  });
  if (!st || found.empty()) return fail(ErrFileNotExist);
  return found;
}

bool Store::HasContentHash(std::string_view contentHash) { return blobVersionForHash(contentHash).has_value(); }

Result<BlobFile> Store::OpenByContentHash(std::string_view contentHash) {
  auto id = blobVersionForHash(contentHash);
  if (!id) return fail(ErrFileNotExist);
  return openBlob(*id);
}

// A remote version on its way in: what its checks found and staged before the write
// transaction, and what the transaction did, for the cleanup or the events after it.
struct RemoteStage {
  const Version* v = nullptr;
  hlc::Stamp parsed;
  bool present = false;  // already held (or a concurrent apply committed it first)
  TempFile staged;
  bool stagedSynced = true;  // false: a received file whose content is not durable yet
  std::optional<Placement> placed;
  std::optional<BucketRecord> revived;
};

Status Store::ApplyRemoteVersion(const Version& v, const Reader* blob) {
  auto drain = [&] {
    if (blob && *blob) {
      std::unique_ptr<char[]> buf(new char[64 * 1024]);
      for (;;) {
        auto n = (*blob)(buf.get(), 64 * 1024);
        if (!n || *n == 0) break;
      }
    }
  };
  return applyRemote(v, drain, [&](TempFile& staged) -> Status {
    if (v.Deleted) return ok();
    if (blob && *blob) {
      auto got = streamToTemp(
          *env_, tmp_, *blob, true,
          StreamContexts{"put-", "store: create temp", "store: write blob", "store: fsync blob", "store: commit blob"},
          [&](const BlobInfo& info) { return verifyRemoteContent(v, info); });
      if (!got) {
        if (got.error().is(ErrIntegrity)) logRefused(v, got.error());
        return fail(got.error());
      }
      staged = std::move(got->temp);
      return ok();
    }
    return stageByHash(v, staged);
  });
}

namespace {

void removeFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// Checks the received file against the version and hands it to the stage: the rename
// into place then takes it without reading it again.
static Status stageReceivedFile(const Version& v, const std::filesystem::path& path, const BlobInfo& info,
                                TempFile& staged, const std::function<Status(const Version&, const BlobInfo&)>& verify,
                                const std::function<void(const Version&, const Error&)>& refused) {
  if (v.Deleted) {
    removeFile(path);
    return ok();
  }
  if (auto e = verify(v, info); !e) {
    refused(v, e.error());
    return e;
  }
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size != info.Size) return fail(ErrIntegrity);
  staged.path = path;
  return ok();
}

// What a transaction of remote versions must make durable before its commit: the files
// it renamed into place (those not synced when staged) and their directories.
struct Placed {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;

  void add(const std::filesystem::path& at, bool contentSynced) {
    if (!contentSynced) files.push_back(at);
    if (std::find(dirs.begin(), dirs.end(), at.parent_path()) == dirs.end()) dirs.push_back(at.parent_path());
  }
  Status sync(Env& env) const {
    if (files.empty() && dirs.empty()) return ok();
    return env.SyncMany(files, dirs, "store: sync received blobs");
  }
};

Status Store::ApplyRemoteVersionFromFile(const Version& v, const std::filesystem::path& path, const BlobInfo& info) {
  auto st = applyRemote(v, [&] { removeFile(path); }, [&](TempFile& staged) -> Status {
    return stageReceivedFile(v, path, info, staged, verifyRemoteContent, logRefused);
  }, false);
  // Every path that did not commit the file removes it: the caller hands it over.
  if (!st) removeFile(path);
  return st;
}

Status Store::stageBatchItem(const RemoteVersion& item, RemoteStage& r) {
  const Version& v = item.version;
  if (item.file.empty()) {
    return stageRemote(r, [] {}, [&](TempFile& staged) -> Status {
      if (v.Deleted) return ok();
      return stageByHash(v, staged);
    });
  }
  r.stagedSynced = false;
  return stageRemote(r, [&] { removeFile(item.file); }, [&](TempFile& staged) -> Status {
    return stageReceivedFile(v, item.file, item.info, staged, verifyRemoteContent, logRefused);
  });
}

std::vector<Status> Store::ApplyRemoteVersions(std::span<const RemoteVersion> batch) {
  std::vector<Status> out;
  out.reserve(batch.size());
  std::vector<RemoteStage> stages(batch.size());
  std::vector<bool> entered(batch.size(), false);  // staged, to be written in the transaction
  bool anyStaged = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    stages[i].v = &batch[i].version;
    out.push_back(stageBatchItem(batch[i], stages[i]));
    entered[i] = out.back() && !stages[i].present;
    anyStaged = anyStaged || entered[i];
  }
  if (anyStaged) {
    // One commit (one sync of the index) for the whole batch, and one sync of the
    // contents it placed before it. Each version runs in a savepoint of its own, so a
    // version refused here is undone alone.
    auto st = withWriteTx([&](Tx& tx) -> Status {
      Placed placed;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!entered[i]) continue;
        if (auto e = tx.conn.exec("SAVEPOINT remote_version"); !e) return e;
        out[i] = applyStagedTx(tx, stages[i], placed);
        if (!out[i]) {
          if (auto e = tx.conn.exec("ROLLBACK TO remote_version"); !e) return e;
        }
        if (auto e = tx.conn.exec("RELEASE remote_version"); !e) return e;
      }
      return placed.sync(*env_);
    });
    // Nothing of the batch was committed: every version fails with the cause, also one
    // that found a row of its id (a row written by an earlier one of the batch, undone).
    if (!st) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (entered[i]) out[i] = st;
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (entered[i]) out[i] = finishRemote(stages[i], std::move(out[i]));
    if (!out[i] && !batch[i].file.empty()) removeFile(batch[i].file);
  }
  return out;
}

Status Store::verifyRemoteContent(const Version& v, const BlobInfo& info) {
  if (info.ContentHash != v.ContentHash || info.Size != v.Size) return fail(ErrIntegrity);
  if (!v.ETag.empty() && info.ETag != v.ETag) return fail(ErrIntegrity);
  return ok();
}

void Store::logRefused(const Version& v, const Error& err) {
  logging::warn("remote version refused",
                {{"bucket", v.Bucket}, {"key", v.Key}, {"version", v.VersionID}, {"err", err}});
}

// The content of a version offered without bytes, copied from a local blob with the
// same hash. The source's size must match the offer: a peer must not get a version
// committed whose announced size differs from the content it names.
Status Store::stageByHash(const Version& v, TempFile& staged) {
  auto src = blobVersionForHash(v.ContentHash);
  if (!src) return fail("store: blob for content_hash " + v.ContentHash + " not available");
  auto f = openBlob(*src);
  if (!f) return fail(f.error());
  if (f->size() != static_cast<std::uint64_t>(v.Size)) {
    logRefused(v, Error(ErrIntegrity));
    return fail(ErrIntegrity);
  }
  // The same id holding the content means a row of this id exists: the checks in the
  // transaction settle it (already applied, or used by another object).
  if (*src == v.VersionID) return ok();
  auto t = copyToTemp(*env_, tmp_, *f);
  if (!t) return fail(t.error());
  staged = std::move(*t);
  return ok();
}

Status Store::applyRemote(const Version& v, const std::function<void()>& onPresent,
                          const std::function<Status(TempFile&)>& stage, bool stagedSynced) {
  RemoteStage r;
  r.v = &v;
  r.stagedSynced = stagedSynced;
  if (auto e = stageRemote(r, onPresent, stage); !e) return e;
  if (r.present) return ok();
  auto st = withWriteTx([&](Tx& tx) -> Status {
    Placed placed;
    if (auto e = applyStagedTx(tx, r, placed); !e) return e;
    return placed.sync(*env_);
  });
  return finishRemote(r, std::move(st));
}

Status Store::stageRemote(RemoteStage& r, const std::function<void()>& onPresent,
                          const std::function<Status(TempFile&)>& stage) {
  const Version& v = *r.v;
  if (!verid::Valid(v.VersionID)) return fail("store: invalid version_id " + hlc::Quote(v.VersionID));
  if (v.Bucket.empty() || v.Key.empty()) return fail("store: version missing bucket/key");
  auto parsed = hlc::Parse(v.HLC);
  if (!parsed) return failWrap("store: bad hlc " + hlc::Quote(v.HLC), parsed.error());
  if (auto e = refuseFarFuture(*parsed, v.HLC); !e) return e;
  r.parsed = *parsed;

  auto has = HasVersion(v.Bucket, v.Key, v.VersionID);
  if (!has) return fail(has.error());
  if (*has) {
    r.present = true;
    onPresent();
    return ok();
  }
  // Checked here to refuse before any content is staged, and again in the transaction.
  auto purged = IsPurged(v.VersionID);
  if (!purged) return fail(purged.error());
  if (*purged) {
    onPresent();
    return fail(ErrPurged);
  }
  // Blob files are named by version id alone: a peer that reuses an id of another
  // object must not replace (or, on a failed check, delete) that object's content.
  // Checked here to refuse early, and again under the write lock, where it counts.
  bool clash = false;
  auto cst = withConn([&](sqlite::Conn& c) -> Status {
    auto q = idUsedElsewhere(c, v.Bucket, v.Key, v.VersionID);
    if (!q) return fail(q.error());
    clash = *q;
    return ok();
  });
  if (!cst) return fail(cst.error());
  if (clash) return fail("store: version_id " + hlc::Quote(v.VersionID) + " already used by another object");

  // The content is staged in tmp/ and checked against the announced values here,
  // outside the write lock. It is renamed into place only inside the transaction,
  // after the row and the id are checked again: a concurrent apply of the same id
  // (with the same or other content, under the same or another key) that committed
  // first keeps its file untouched.
  return stage(r.staged);
}

Status Store::applyStagedTx(Tx& tx, RemoteStage& r, Placed& placed) {
  const Version& v = *r.v;
  const auto path = blobPath(v.VersionID);
  const hlc::Stamp stamp = clock_->Update(r.parsed);
  auto again = hasTriple(tx.conn, v.Bucket, v.Key, v.VersionID);
  if (!again) return fail(again.error());
  if (*again) return fail(errAlreadyApplied);
  auto gone = isPurgedOn(tx.conn, v.VersionID);
  if (!gone) return fail(gone.error());
  if (*gone) return fail(ErrPurged);
  auto elsewhere = idUsedElsewhere(tx.conn, v.Bucket, v.Key, v.VersionID);
  if (!elsewhere) return fail(elsewhere.error());
  if (*elsewhere) return fail("store: version_id " + hlc::Quote(v.VersionID) + " already used by another object");
  if (!r.staged.path.empty()) {
    // No row has this id, so a file at its path is a leftover of a failed apply or
    // a crash, which this verified content may replace.
    const bool existed = fileExists(path);
    auto p = placementOf(r.staged.path, existed);
    if (!p) return failWrap("store: commit blob", p.error());
    if (auto e = placeTemp(*env_, r.staged, path, "store: commit blob"); !e) return e;
    r.placed = *p;
    placed.add(path, r.stagedSynced);
  } else if (!v.Deleted && !fileExists(path)) {
    return fail("store: blob of version " + v.VersionID + " vanished before commit");
  }
  if (auto e = ensureBucketRowTx(tx, v.Bucket, stamp, nodeID_); !e) return e;
  if (auto e = insertVersionTx(tx, v); !e) return e;
  auto current = recomputeCurrentTx(tx, v.Bucket, v.Key);
  if (!current) return fail(current.error());
  // Content written into a bucket after its deletion, by a device that did not know
  // of it, brings the bucket back rather than vanish with it.
  if (!v.Deleted && *current == v.VersionID) {
    auto revived = reviveBucketTx(tx, v.Bucket, stamp, v.HLC);
    if (!revived) return fail(revived.error());
    r.revived = std::move(*revived);
  }
  return persistStampTx(tx, stamp);
}

Status Store::finishRemote(RemoteStage& r, Status applied) {
  const Version& v = *r.v;
  if (!applied) {
    r.revived.reset();
    if (applied.error().is(errAlreadyApplied)) return ok();
    if (r.placed) {
      const auto path = blobPath(v.VersionID);
      (void)env_->Fault("apply failed", path);
      dropFailedApplyBlob(*this, writeMu_, v, &*r.placed);
    }
    return applied;
  }
  if (r.revived) {
    logging::warn("deleted bucket restored: a version was written into it elsewhere",
                  {{"bucket_id", v.Bucket}, {"name", r.revived->Name}, {"key", v.Key}, {"version", v.VersionID}});
    fireLocalBucket(*r.revived);
    fireChange(ChangeEvent{"bucket", v.Bucket, "", false, "restore"});
    reportSharedName(v.Bucket);
  }
  fireChange(ChangeEvent{"object", v.Bucket, v.Key, v.Deleted});
  return ok();
}

Result<std::vector<VersionRef>> Store::ListVersionIDsPage(std::string_view bucket, std::string_view shard,
                                                         std::string_view afterVersionID, std::size_t limit) {
  std::vector<VersionRef> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    // Walks the (bucket, version_id) index from the cursor: a page costs what it returns.
    auto s = c.prepare(
        "SELECT key, version_id FROM versions WHERE bucket = ?1 AND version_id > ?3 AND version_id >= ?2 AND "
        "substr(version_id, 1, 2) = ?2 ORDER BY version_id LIMIT ?4");
    if (!s) return fail(s.error());
    s->args(bucket, shard, afterVersionID, static_cast<std::int64_t>(limit));
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      out.push_back(VersionRef{s->colText(0), s->colText(1)});
    }
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<VersionRef>> Store::MissingVersions(std::string_view bucket, const std::vector<VersionRef>& refs) {
  std::vector<VersionRef> missing;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    for (const auto& r : refs) {
      auto has = hasTriple(c, bucket, r.Key, r.VersionID);
      if (!has) return fail(has.error());
      if (*has) continue;
      auto purged = isPurgedOn(c, r.VersionID);
      if (!purged) return fail(purged.error());
      if (!*purged) missing.push_back(r);
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return missing;
}

Result<std::vector<VersionRef>> Store::ListVersionIDs(std::string_view bucket, std::string_view shard) {
  return ListVersionIDsPage(bucket, shard, "", static_cast<std::size_t>(INT64_MAX));
}

}  // namespace kivo::store
