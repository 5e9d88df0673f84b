/*
 * Opens a node's data directory as a store and provides what store operations rest on: the schema
 * and its migrations, the connection pool, transactions, the persisted clock and the change hooks.
 * Open must go in order (directories, pool, migration, clock, cleanup, digest thread), since later
 * steps use the directories and the migrated database. withConn lends a pooled connection to a
 * callback, while withWriteTx passes its callback to the store's one GroupCommit. Closing stops
 * the digest thread first and then waits in the pool until the leased connections are back.
 */
#include "store/store.hpp"


#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/files.hpp"
#include "logging/log.hpp"
#include "store/group_commit.hpp"
#include "store/multipart.hpp"
#include "store/internal.hpp"
#include "verid/verid.hpp"

namespace kivo::store {

namespace {

// Index database schema. Executed as a whole at every open; idempotent.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS buckets (
  bucket_id    TEXT PRIMARY KEY,
  name         TEXT NOT NULL,
  created_hlc  TEXT NOT NULL,
  author_node  TEXT NOT NULL,
  deleted      INTEGER NOT NULL DEFAULT 0,
  deleted_hlc  TEXT NOT NULL DEFAULT '',
  created_wall INTEGER NOT NULL,
  icon         TEXT NOT NULL DEFAULT '',
  label        TEXT NOT NULL DEFAULT '',
  meta_hlc     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS versions (
  bucket       TEXT NOT NULL,
  key          TEXT NOT NULL,
  version_id   TEXT NOT NULL,
  hlc          TEXT NOT NULL,
  author_node  TEXT NOT NULL,
  content_hash TEXT NOT NULL DEFAULT '',
  size         INTEGER NOT NULL DEFAULT 0,
  content_type TEXT NOT NULL DEFAULT '',
  etag         TEXT NOT NULL DEFAULT '',
  deleted      INTEGER NOT NULL DEFAULT 0,
  predecessor  TEXT NOT NULL DEFAULT '[]',
  created_wall INTEGER NOT NULL,
  PRIMARY KEY (bucket, key, version_id)
);
CREATE INDEX IF NOT EXISTS idx_versions_key ON versions(bucket, key, hlc);
-- The S3 version listing's order (keys up, each history newest first), so a page reads
-- only what it returns instead of sorting the rest of the bucket.
CREATE INDEX IF NOT EXISTS idx_versions_listing ON versions(bucket, key, hlc DESC, version_id DESC);
CREATE INDEX IF NOT EXISTS idx_versions_hash ON versions(content_hash);
CREATE INDEX IF NOT EXISTS idx_versions_vid ON versions(version_id);
CREATE INDEX IF NOT EXISTS idx_versions_bucket_vid ON versions(bucket, version_id);
CREATE TABLE IF NOT EXISTS current (
  bucket     TEXT NOT NULL,
  key        TEXT NOT NULL,
  version_id TEXT NOT NULL,
  conflicted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (bucket, key)
);
CREATE INDEX IF NOT EXISTS idx_current_conflicted ON current(conflicted);
CREATE TABLE IF NOT EXISTS devices (
  id             TEXT PRIMARY KEY,
  name           TEXT NOT NULL UNIQUE,
  status         TEXT NOT NULL DEFAULT 'offline',
  device_type    INTEGER NOT NULL DEFAULT 0,
  remote_node_id TEXT NOT NULL DEFAULT '',
  created_at     TEXT NOT NULL,
  updated_at     TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS version_meta (
  version_id TEXT PRIMARY KEY,
  meta       TEXT NOT NULL
);
-- The heads of every object and every id a version of it names as its predecessor,
-- kept by insertVersionTx: a write reads the object's heads, never its whole history.
CREATE TABLE IF NOT EXISTS heads (
  bucket     TEXT NOT NULL,
  key        TEXT NOT NULL,
  version_id TEXT NOT NULL,
  PRIMARY KEY (bucket, key, version_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS superseded (
  bucket     TEXT NOT NULL,
  key        TEXT NOT NULL,
  version_id TEXT NOT NULL,
  PRIMARY KEY (bucket, key, version_id)
) WITHOUT ROWID;
-- Permanent version deletes, kept so a purged version is never stored again. Keyed by
-- version id alone: ids are unique in a store, and a purged id is refused whatever
-- object a peer offers it under.
CREATE TABLE IF NOT EXISTS purged (
  version_id  TEXT PRIMARY KEY,
  bucket      TEXT NOT NULL,
  key         TEXT NOT NULL,
  hlc         TEXT NOT NULL,
  author_node TEXT NOT NULL,
  predecessor TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_purged_key ON purged(bucket, key);
CREATE INDEX IF NOT EXISTS idx_purged_bucket_vid ON purged(bucket, version_id);
-- A bucket's own retention rule (no row: the node's default), part of its metadata: it
-- changes under the bucket's meta_hlc. NULL keeps everything on that count.
CREATE TABLE IF NOT EXISTS bucket_retention (
  bucket_id       TEXT PRIMARY KEY,
  noncurrent_days INTEGER,
  max_noncurrent  INTEGER
);
-- What each bucket holds, kept by the triggers below in the transaction that adds or
-- removes a version row or moves a current pointer, so usage is read without a scan
-- whatever the path of the write (local, replicated, purge, retention, bucket purge).
-- objects/object_bytes: keys whose current version has content; versions/version_bytes:
-- every content version (history and the other heads of a conflict included);
-- delete_markers: the marker rows.
CREATE TABLE IF NOT EXISTS bucket_usage (
  bucket         TEXT PRIMARY KEY,
  objects        INTEGER NOT NULL DEFAULT 0,
  object_bytes   INTEGER NOT NULL DEFAULT 0,
  versions       INTEGER NOT NULL DEFAULT 0,
  version_bytes  INTEGER NOT NULL DEFAULT 0,
  delete_markers INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS usage_version_added AFTER INSERT ON versions BEGIN
  INSERT INTO bucket_usage(bucket, versions, version_bytes, delete_markers)
  VALUES(NEW.bucket, NEW.deleted = 0, IIF(NEW.deleted = 0, NEW.size, 0), NEW.deleted <> 0)
  ON CONFLICT(bucket) DO UPDATE SET versions = versions + excluded.versions,
    version_bytes = version_bytes + excluded.version_bytes, delete_markers = delete_markers + excluded.delete_markers;
END;
-- A purge removes the version row before the current row moves off it: the object stops
-- counting here, and the current row's later change finds no row to subtract.
CREATE TRIGGER IF NOT EXISTS usage_version_removed AFTER DELETE ON versions BEGIN
  UPDATE bucket_usage SET versions = versions - (OLD.deleted = 0),
    version_bytes = version_bytes - IIF(OLD.deleted = 0, OLD.size, 0),
    delete_markers = delete_markers - (OLD.deleted <> 0)
  WHERE bucket = OLD.bucket;
  UPDATE bucket_usage SET objects = objects - 1, object_bytes = object_bytes - OLD.size
  WHERE bucket = OLD.bucket AND OLD.deleted = 0 AND EXISTS (SELECT 1 FROM current c
    WHERE c.bucket = OLD.bucket AND c.key = OLD.key AND c.version_id = OLD.version_id);
END;
CREATE TRIGGER IF NOT EXISTS usage_current_added AFTER INSERT ON current BEGIN
  INSERT INTO bucket_usage(bucket, objects, object_bytes)
  SELECT NEW.bucket, 1, v.size FROM versions v
  WHERE v.bucket = NEW.bucket AND v.key = NEW.key AND v.version_id = NEW.version_id AND v.deleted = 0
  ON CONFLICT(bucket) DO UPDATE SET objects = objects + 1, object_bytes = object_bytes + excluded.object_bytes;
END;
CREATE TRIGGER IF NOT EXISTS usage_current_changed AFTER UPDATE OF bucket, key, version_id ON current BEGIN
  UPDATE bucket_usage SET objects = objects - 1, object_bytes = object_bytes - v.size FROM versions v
  WHERE bucket_usage.bucket = OLD.bucket AND v.bucket = OLD.bucket AND v.key = OLD.key
    AND v.version_id = OLD.version_id AND v.deleted = 0;
  INSERT INTO bucket_usage(bucket, objects, object_bytes)
  SELECT NEW.bucket, 1, v.size FROM versions v
  WHERE v.bucket = NEW.bucket AND v.key = NEW.key AND v.version_id = NEW.version_id AND v.deleted = 0
  ON CONFLICT(bucket) DO UPDATE SET objects = objects + 1, object_bytes = object_bytes + excluded.object_bytes;
END;
CREATE TRIGGER IF NOT EXISTS usage_current_removed AFTER DELETE ON current BEGIN
  UPDATE bucket_usage SET objects = objects - 1, object_bytes = object_bytes - v.size FROM versions v
  WHERE bucket_usage.bucket = OLD.bucket AND v.bucket = OLD.bucket AND v.key = OLD.key
    AND v.version_id = OLD.version_id AND v.deleted = 0;
END;
-- A bucket's version ids summed up by prefix, so that a run of them is summarized from a
-- few rows instead of read whole (ranges.cpp). A cell holds the ids of `bucket` that
-- begin with `prefix`, for prefixes of 2, 4, 6, 8 and 10 characters (len; the levels
-- are kCellLevels in internal.hpp): n of them, fp the sum of their fingerprints modulo
-- 2^64 (fingerprint.hpp; kivo_fp* are the connection's functions). Kept by the triggers
-- below in the transaction that adds, moves or removes a version row; a cell goes with
-- its last id.
CREATE TABLE IF NOT EXISTS version_cells (
  bucket TEXT NOT NULL,
  len    INTEGER NOT NULL,
  prefix TEXT NOT NULL,
  n      INTEGER NOT NULL,
  fp     INTEGER NOT NULL,
  PRIMARY KEY (bucket, len, prefix)
) WITHOUT ROWID;
-- Counts every change of a bucket's version rows: what was computed from them stays
-- true while the count has not moved (the version digest cache).
CREATE TABLE IF NOT EXISTS version_changes (
  bucket TEXT PRIMARY KEY,
  gen    INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS cells_version_added AFTER INSERT ON versions BEGIN
  INSERT INTO version_cells(bucket, len, prefix, n, fp)
    SELECT NEW.bucket, l.len, substr(NEW.version_id, 1, l.len), 1, kivo_fp(NEW.version_id)
    FROM (SELECT 2 AS len UNION ALL SELECT 4 UNION ALL SELECT 6 UNION ALL SELECT 8 UNION ALL SELECT 10) l WHERE true
    ON CONFLICT(bucket, len, prefix) DO UPDATE SET n = n + 1, fp = kivo_fpadd(fp, excluded.fp);
  INSERT INTO version_changes(bucket, gen) VALUES(NEW.bucket, 1) ON CONFLICT(bucket) DO UPDATE SET gen = gen + 1;
END;
CREATE TRIGGER IF NOT EXISTS cells_version_removed AFTER DELETE ON versions BEGIN
  UPDATE version_cells SET n = n - 1, fp = kivo_fpsub(fp, kivo_fp(OLD.version_id))
  WHERE bucket = OLD.bucket AND len IN (2, 4, 6, 8, 10) AND prefix IN (substr(OLD.version_id, 1, 2),
    substr(OLD.version_id, 1, 4), substr(OLD.version_id, 1, 6), substr(OLD.version_id, 1, 8),
    substr(OLD.version_id, 1, 10));
  DELETE FROM version_cells WHERE bucket = OLD.bucket AND len IN (2, 4, 6, 8, 10) AND prefix IN (
    substr(OLD.version_id, 1, 2), substr(OLD.version_id, 1, 4), substr(OLD.version_id, 1, 6),
    substr(OLD.version_id, 1, 8), substr(OLD.version_id, 1, 10)) AND n <= 0;
  INSERT INTO version_changes(bucket, gen) VALUES(OLD.bucket, 1) ON CONFLICT(bucket) DO UPDATE SET gen = gen + 1;
END;
-- No write moves a version row to another bucket or id; the cells count on it.
CREATE TRIGGER IF NOT EXISTS cells_version_fixed BEFORE UPDATE OF bucket, version_id ON versions
WHEN NEW.bucket IS NOT OLD.bucket OR NEW.version_id IS NOT OLD.version_id BEGIN
  SELECT RAISE(ABORT, 'a version row keeps its bucket and id');
END;
)sql";

// The schema this binary writes, kept in meta as schema_version. A database with a
// higher number is refused (an older binary must not relabel what it cannot keep);
// a lower one is brought up by the migrations below, in order, in one transaction.
constexpr int kSchemaVersion = 9;

// One step from schema `from` to from + 1, run inside the upgrade transaction after
// kSchema has created every missing table and index.
struct Migration {
  // The schema version the step starts from. migrate looks steps up by it, so the values must not
  // repeat: of two equal ones the later entry would be taken.
  int from;
  // Names the step in the error text and in the log line.
  const char* what;
  // Must do its work through tx alone, so that it commits or rolls back together with the new
  // schema number.
  Status (*apply)(Tx& tx);
};
// Needs one entry for each version from 4 to kSchemaVersion - 1, or migrate stops with an error at
// the gap. A new entry also needs kSchemaVersion raised, because the loop in migrate ends there
// and would not reach it.
constexpr Migration kMigrations[] = {
    // 4 kept the heads index under a mark of its own ("heads_indexed"), which a binary
    // that did not maintain the index could leave set over a stale one: 5 rebuilds it
    // from the version rows, and the schema number now says it is kept.
    {4, "rebuild heads index", buildHeadsIndexTx},
    // 6 keeps purge records (table purged, created by kSchema on every open). A binary of
    // schema 5 would store again the versions they removed, so it must not open it.
    {5, "purge records", [](Tx&) -> Status { return ok(); }},
    // 7 keeps buckets' retention rules (table bucket_retention); a binary of schema 6
    // would drop them from the bucket records it passes on.
    {6, "bucket retention rules", [](Tx&) -> Status { return ok(); }},
    // 8 keeps the bucket_usage counters, which kSchema's triggers maintain from then on;
    // here they are counted once from the rows already stored.
    {7, "bucket usage counters", recountBucketUsageTx},
    // 9 keeps the version_cells summaries, which kSchema's triggers maintain from then
    // on; here they are summed once from the rows already stored. A binary of schema 8
    // must not open it: it lacks the functions the triggers call, so every write of a
    // version row would fail there.
    {8, "version id cells", recountVersionCellsTx},
};


// Callers pass this constant and not a literal of their own: Conn keys its statement cache by the
// address of the text, so one address means one cached statement.
constexpr const char* kMetaUpsert = "INSERT INTO meta(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v";
constexpr const char* kMetaGet = "SELECT v FROM meta WHERE k = ?";
// How far the persisted clock may be ahead of physical time at start without a warning.
constexpr std::int64_t kClockAheadWarnMs = 60'000;

}  // namespace

// Reads the schema version of the database on c: 0 for a database without one (new,
// or without a meta table yet).
Result<int> schemaVersionOn(sqlite::Conn& c) {
  // Preparing a SELECT on a missing table fails in SQLite, so the table is looked up first; a new
  // database then gives 0 instead of an error.
  auto t = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
  if (!t) return fail(t.error());
  auto has = t->step();
  if (!has) return fail(has.error());
  if (!*has) return 0;
  auto s = c.prepare("SELECT v FROM meta WHERE k = 'schema_version'");
  if (!s) return fail(s.error());
  auto row = s->step();
  if (!row) return fail(row.error());
  // A meta table without the key also counts as a database without a version, and migrate then
  // runs no steps on it.
  if (!*row) return 0;
  const std::string text = s->colText(0);
  auto n = hlc::parseInt64(text);
  // The upper bound keeps the cast to int lossless. A stored "0" or "abc" is an error, because
  // returning 0 for it would make a damaged database pass for a new one.
  if (!n || *n < 1 || *n > 1'000'000) return fail(Error("store: unreadable schema version " + hlc::Quote(text)));
  return static_cast<int>(*n);
}

// ---- Pool ----

Result<Pool::Lease> Pool::acquire() {
  // Takes an idle connection if there is one, opens another while fewer than max_ exist, and
  // otherwise waits. open_ counts the connections that exist or are being opened, leased_ those of
  // them that are not idle; whenever the lock is free, open_ equals leased_ plus the size of
  // idle_.
  std::unique_lock lk(mu_);
  for (;;) {
    // Checked again after each wake-up, so a caller that was waiting when the pool closed gets
    // ErrClosed.
    if (closed_) return fail(ErrClosed);
    if (!idle_.empty()) {
      // The connection returned last goes out first, and its page cache and prepared statements
      // come with it.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      ++leased_;
      return Lease(this, std::move(c));
    }
    if (open_ < max_) break;
    cv_.wait(lk);
  }
  // The slot is counted before the lock is dropped for the open, which may take a while. With max_
  // at 4 and open_ at 3, another caller arriving meanwhile sees 4 and waits instead of opening a
  // fifth. Counting the lease as well makes close() wait for this open to finish.
  ++open_;
  ++leased_;
  lk.unlock();
  auto c = sqlite::Conn::open(path_);
  lk.lock();
  if (!c) {
    --open_;
    --leased_;
    // The freed slot lets a waiting caller try an open of its own, and close() may be waiting for
    // leased_ to reach 0.
    cv_.notify_all();
    return fail(c.error());
  }
  if (closed_) {
    // Close began while this connection was being opened; it waits for us.
    --open_;
    --leased_;
    auto conn = std::move(*c);
    lk.unlock();
    conn.reset();
    cv_.notify_all();
    return fail(ErrClosed);
  }
  return Lease(this, std::move(*c));
}

// Takes a connection back at the end of a lease. While the pool is open it becomes idle and keeps
// its place in open_; once close() has begun it leaves both counts and is closed.
void Pool::release(std::unique_ptr<sqlite::Conn> c) {
  std::unique_lock lk(mu_);
  --leased_;
  if (closed_) {
    --open_;
    lk.unlock();
    c.reset();
    cv_.notify_all();
    return;
  }
  idle_.push_back(std::move(c));
  lk.unlock();
  // Those woken check the state again under the lock, and the ones that find no idle connection go
  // back to waiting.
  cv_.notify_all();
}

// Refuses new leases at once, then blocks until leased_ is 0. Calling it while holding a lease,
// for example from inside a withConn callback, would wait forever. A repeated call finds nothing
// idle and changes nothing.
void Pool::close() {
  std::vector<std::unique_ptr<sqlite::Conn>> idle;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    // Lets callers blocked in acquire give up now and not only when some connection comes back.
    cv_.notify_all();
    cv_.wait(lk, [&] { return leased_ == 0; });
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  idle.clear();  // closes the connections outside the lock
}

bool Pool::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- Store ----

Result<std::shared_ptr<Store>> Store::Open(const Options& opts) {
  // Each error return in Open comes before the digest thread is started, so a partly opened store
  // can be left to the destructor, which allows for pool_ still being null.
  if (opts.NodeID.empty()) return fail("store: NodeID required");
  std::shared_ptr<Store> s(new Store());
  s->nodeID_ = opts.NodeID;
  s->dataDir_ = opts.DataDir;
  s->env_ = opts.env ? opts.env : std::make_shared<Env>();
  s->objects_ = s->dataDir_ / "objects";
  s->tmp_ = s->dataDir_ / "tmp";
  s->previews_ = s->dataDir_ / "cache" / "previews";
  s->uploads_ = std::make_unique<MultipartUploads>(*s);
  // These must exist before the pool is used: SQLite creates a missing database file but not the
  // directory it lies in.
  for (const auto& dir : {s->dataDir_, s->objects_, s->tmp_, s->previews_}) {
    if (auto st = files::mkdirAll(dir); !st) return failWrap("store: mkdir " + dir.string(), st.error());
  }
  // The plain file name (not a URI) so that '?', '#' or '%' in the data directory
  // cannot be read as URI syntax.
  s->pool_ = std::make_unique<Pool>((s->dataDir_ / "index.db").string(), 4);
  s->writes_ = std::make_unique<GroupCommit>(*s->pool_, s->writeMu_);
  // The first use of a connection opens (and creates) the database file, so an
  // unusable file is reported here.
  if (auto st = migrate(*s); !st) {
    s->pool_->close();
    return fail(st.error());
  }
  std::int64_t wall = 0;
  std::uint32_t counter = 0;
  // The clock carries on from the last stamp that persistStampTx stored. A value that is missing
  // or does not parse leaves the 0 set above.
  if (auto w = hlc::parseInt64(s->metaGet("hlc_wall"))) wall = *w;
  if (auto c = hlc::parseUint32(s->metaGet("hlc_counter"))) counter = *c;
  // The persist function is left empty; wall and counter reach the database through
  // persistStampTx, inside a write transaction. The lambda holds env by shared_ptr, so the time
  // source lives as long as the clock that reads it.
  s->clock_ = std::make_unique<hlc::Clock>(s->nodeID_, wall, counter, hlc::PersistFn{},
                                           [env = s->env_] { return env->NowMs(); });
  // Read from the file clock, the one last_write_time reports in, so the two compare directly. The
  // sweep below spares blobs written from this moment on.
  const auto openedAt = std::filesystem::file_time_type::clock::now();
  std::error_code ec;
  // What an earlier run left in tmp is removed before Open hands the store to its caller. An entry
  // that cannot be removed, such as a directory with content, is passed over; only a failure to
  // list the directory ends the loop.
  for (std::filesystem::directory_iterator it(s->tmp_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rmEc;
    std::filesystem::remove(it->path(), rmEc);
  }
  if (auto n = s->removeOrphanBlobs(openedAt); !n)
    logging::warn("orphan blobs not removed", {{"dir", s->objects_}, {"err", n.error()}});
  else if (*n > 0)
    logging::info("orphan blobs removed", {{"count", *n}});
  logging::info("store opened", {{"dir", s->dataDir_}, {"node", s->nodeID_}, {"hlc_wall", wall}});
  // A clock persisted well ahead of physical time was carried there by a peer (or this
  // device's clock went back): every local write is stamped that far ahead until
  // physical time catches up.
  if (const auto ahead = wall - s->env_->NowMs(); ahead > kClockAheadWarnMs) {
    // A persisted wall 5,400,000 ms ahead is logged with ahead_hours 1, as the division drops the
    // remainder. A lead of exactly 60,000 ms gives no warning.
    logging::warn("hlc clock ahead of physical time",
                  {{"hlc_wall", wall}, {"ahead_ms", ahead}, {"ahead_hours", ahead / 3'600'000}});
  }
  // The thread gets a plain pointer: a shared_ptr held by it would keep the store alive for as
  // long as the thread runs, and the destructor that stops it would not be reached. Started last,
  // when everything else in the store is set up.
  s->digestWarmer_ = std::thread([st = s.get()] { st->warmVersionDigests(); });
  return s;
}

Status Store::migrate(Store& s) {
  // The version check, the schema, the steps and the new number share one transaction. SQLite
  // rolls back table and trigger creation too, so an error on the way leaves the database at its
  // old version.
  auto st = s.withWriteTx([&](Tx& tx) -> Status {
    auto found = schemaVersionOn(tx.conn);
    if (!found) return fail(found.error());
    const int version = *found;
    // Comes before kSchema is run, so the tables and triggers of a newer database are not touched.
    if (version > kSchemaVersion) {
      return fail(Error(ErrSchemaTooNew, "store: index database schema version " + std::to_string(version) +
                                             " is newer than this kivo-node's (" + std::to_string(kSchemaVersion) +
                                             "): it was written by a newer release; run that release or a later one"));
    }
    // Must precede the steps, which fill tables that a database of a lower version may not have
    // yet. The triggers exist from here on as well, so a step that adds or removes version rows
    // would fire them.
    if (auto e = tx.conn.exec(kSchema); !e) return failWrap("apply schema", e.error());
    // A database without a version is new: kSchema made it current. (4 is the first
    // released schema; no database carries 1 to 3.)
    for (int v = version == 0 ? kSchemaVersion : version; v < kSchemaVersion; ++v) {
      // A database at 7 runs the steps from 7 and from 8 and ends at 9; one already at 9 does not
      // enter the loop.
      const Migration* step = nullptr;
      for (const auto& m : kMigrations)
        if (m.from == v) step = &m;
      // Reached by a stored version of 1 to 3 and by a gap in kMigrations.
      if (step == nullptr) return fail(Error("store: no migration from schema version " + std::to_string(v)));
      if (auto e = step->apply(tx); !e) return failWrap(std::string("migrate: ") + step->what, e.error());
      logging::info("index database migrated", {{"from", v}, {"to", v + 1}, {"step", step->what}});
    }
    // Written after the steps, and also when none ran: this is what gives a new database its
    // version number.
    auto up = tx.conn.prepare(kMetaUpsert);
    if (!up) return fail(up.error());
    return up->args("schema_version", std::to_string(kSchemaVersion)).exec();
  });
  if (!st) {
    // Passed on without a prefix, as its text is already complete and tells the operator what to
    // run.
    if (st.error().is(ErrSchemaTooNew)) return st;
    return failWrap("store: apply schema", st.error());
  }
  return ok();
}

// Walks objects/shard/file and removes files named by a version id that has no row in versions, as
// happens when a blob was written but its row was never committed. Returns how many were removed.
// One connection stays leased for the whole walk. If a query fails, the files removed up to then
// stay removed, but the caller gets the error and no count.
Result<int> Store::removeOrphanBlobs(std::filesystem::file_time_type before) {
  namespace fs = std::filesystem;
  int removed = 0;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    std::error_code ec;
    // Errors are kept apart by level. ec concerns the objects directory and fails the sweep after
    // the loop; sec only ends the walk of one shard, and tec or rec passes over one file.
    for (fs::directory_iterator shard(objects_, ec), end; !ec && shard != end; shard.increment(ec)) {
      std::error_code sec;
      for (fs::directory_iterator it(shard->path(), sec); !sec && it != end; it.increment(sec)) {
        const std::string id = it->path().filename().string();
        std::error_code tec;
        auto written = fs::last_write_time(it->path(), tec);
        // In doubt the file stays: when its name is not a version id, when its time cannot be
        // read, or when it was written at or after the given time and may belong to a write whose
        // row is still to come.
        if (!verid::Valid(id) || tec || written >= before) continue;
        // Prepared inside the loop on purpose: the previous round's Stmt has been reset and
        // released by its destructor, so this finds the cached statement free and only rebinds the
        // id.
        auto q = c.prepare("SELECT 1 FROM versions WHERE version_id = ? LIMIT 1");
        if (!q) return fail(q.error());
        auto row = q->args(id).step();
        if (!row) return fail(row.error());
        std::error_code rec;
        // remove returns false if it deleted nothing, so the count covers only files that really
        // went.
        if (!*row && fs::remove(it->path(), rec)) ++removed;
      }
    }
    if (ec) return fail(Error("list objects directory: " + ec.message()));
    return ok();
  });
  if (!st) return fail(st.error());
  return removed;
}

// Runs after Close() too, and for a store that Open gave up on, so stopDigestWarmer must bear a
// second call and a call before the thread was started.
Store::~Store() {
  stopDigestWarmer();
  if (pool_) pool_->close();
}

// Blocks until the leased connections are returned, so it must not be called from a withConn
// callback. The check for an open pool keeps a repeated call from logging the close again.
Status Store::Close() {
  stopDigestWarmer();
  if (pool_ && !pool_->closed()) {
    pool_->close();
    logging::info("store closed", {{"dir", dataDir_}});
  }
  return ok();
}

std::string Store::NodeID() const {
  // Returns a copy made under the lock, so the caller's string stays valid while AdoptNodeID
  // replaces the member.
  std::lock_guard lk(idMu_);
  return nodeID_;
}

void Store::AdoptNodeID(std::string_view nodeID) {
  // writeMu_ is locked before idMu_; code that needs both must keep this order or risk a deadlock.
  // GroupCommit works with the same writeMu_. An empty or unchanged id is ignored. The new id goes
  // to the member and the clock but not to the database, so the next Open has to be given it in
  // its options.
  std::lock_guard wlk(writeMu_);
  std::lock_guard lk(idMu_);
  if (nodeID.empty() || nodeID == nodeID_) return;
  logging::info("store node id changed", {{"from", nodeID_}, {"to", nodeID}});
  nodeID_ = std::string(nodeID);
  clock_->SetNodeID(nodeID_);
}

// A store without a pool, as when Open failed early, counts as closed.
bool Store::closed() const { return !pool_ || pool_->closed(); }

// The lease lasts until fn has returned, so fn must not keep the connection or a statement from
// it. A nested call takes a second connection: if four callers each held one and asked for
// another, none could go on.
Status Store::withConn(const std::function<Status(sqlite::Conn&)>& fn) {
  auto lease = pool_->acquire();
  if (!lease) return fail(lease.error());
  return fn(**lease);
}

Status Store::withWriteTx(const std::function<Status(Tx&)>& fn) { return writes_->run(fn); }

Status Store::refuseFarFuture(const hlc::Stamp& stamp, std::string_view text) {
  // The decision rests on stamp and the store's own time source; text is only quoted in the error.
  if (!hlc::tooFarAhead(stamp, env_->NowMs())) return ok();
  return fail("store: hlc " + hlc::Quote(text) + " is too far in the future");
}

// The earlier of the stamp's wall time and now, so a stamp from a clock running ahead is not shown
// as a future time. At now 3,000 a stamp of 5,000 gives 3,000, and one of 2,000 stays 2,000.
std::int64_t Store::shownWall(const hlc::Stamp& stamp) { return std::min(stamp.WallMs, env_->NowMs()); }

// Stores the clock position in the caller's transaction, so it becomes durable together with
// whatever else tx writes. Open reads the same two keys to start the clock.
Status Store::persistStampTx(Tx& tx, const hlc::Stamp& stamp) {
  auto s = tx.conn.prepare(kMetaUpsert);
  if (!s) return fail(s.error());
  if (auto st = s->args("hlc_wall", std::to_string(stamp.WallMs)).exec(); !st) return st;
  // While s is alive the cached statement is marked as in use, so this prepare compiles a separate
  // one that is finalized afterwards. Binding s again would need a reset first, which Stmt does
  // only in its destructor.
  auto s2 = tx.conn.prepare(kMetaUpsert);
  if (!s2) return fail(s2.error());
  return s2->args("hlc_counter", std::to_string(stamp.Counter)).exec();
}

// Gives the empty string for a missing key, a failed read and a closed pool alike, so it fits only
// callers that treat these the same, as Open does for the clock values.
std::string Store::metaGet(std::string_view key) {
  std::string out;
  (void)withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(kMetaGet);
    if (!s) return fail(s.error());
    s->args(key);
    auto row = s->step();
    if (row && *row) out = s->colText(0);
    return ok();
  });
  return out;
}

// ---- Hooks ----

void Store::SetVersionHook(VersionHook fn) {
  // An empty function becomes a null pointer, which turns the hook off. The new object is built
  // before hookMu_ is taken, so the lock covers little more than the exchange of pointers.
  auto p = fn ? std::make_shared<const VersionHook>(std::move(fn)) : nullptr;
  std::lock_guard lk(hookMu_);
  versionHook_ = std::move(p);
}

void Store::SetBucketHook(BucketHook fn) {
  // A call that fetched the old hook may still be running after the setter returns, so what that
  // hook refers to must stay alive until the call ends.
  auto p = fn ? std::make_shared<const BucketHook>(std::move(fn)) : nullptr;
  std::lock_guard lk(hookMu_);
  bucketHook_ = std::move(p);
}

void Store::SetPurgeHook(PurgeHook fn) {
  auto p = fn ? std::make_shared<const PurgeHook>(std::move(fn)) : nullptr;
  std::lock_guard lk(hookMu_);
  purgeHook_ = std::move(p);
}

void Store::SetChangeObserver(ChangeObserver fn) {
  auto p = fn ? std::make_shared<const ChangeObserver>(std::move(fn)) : nullptr;
  std::lock_guard lk(hookMu_);
  onChange_ = std::move(p);
}

// Copies the pointer under hookMu_ and makes the call without the lock. The hook may therefore be
// slow, or call a setter itself, without blocking on hookMu_, and the copy keeps the function
// alive if it is replaced meanwhile. Nothing here serializes calls: if two threads report at once,
// the hook runs on both.
void Store::fireLocalVersion(const Version& v) {
  std::shared_ptr<const VersionHook> fn;
  {
    std::lock_guard lk(hookMu_);
    fn = versionHook_;
  }
  if (fn) (*fn)(v);
}

void Store::fireLocalBucket(const BucketRecord& r) {
  std::shared_ptr<const BucketHook> fn;
  {
    std::lock_guard lk(hookMu_);
    fn = bucketHook_;
  }
  if (fn) (*fn)(r);
}

void Store::fireLocalPurge(const PurgeRecord& r) {
  std::shared_ptr<const PurgeHook> fn;
  {
    std::lock_guard lk(hookMu_);
    fn = purgeHook_;
  }
  if (fn) (*fn)(r);
}

// The observer runs on the thread that reports the change, which goes on only when the observer
// has returned. Without an observer the event is dropped.
void Store::fireChange(const ChangeEvent& e) {
  std::shared_ptr<const ChangeObserver> fn;
  {
    std::lock_guard lk(hookMu_);
    fn = onChange_;
  }
  if (fn) (*fn)(e);
}

}  // namespace kivo::store
