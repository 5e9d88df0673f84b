// Buckets: a stable id plus replicated existence state (created/deleted, ordered by
// their stamps) and replicated presentation metadata (name, icon, label; last
// writer wins by meta_hlc). Rows are never removed; deletion leaves a tombstone.
#include <algorithm>

#include "logging/log.hpp"
#include "store/internal.hpp"

namespace kivo::store {

// The ids are fixed rather than generated, so nodes that seed separately write rows with the same
// bucket_id, and ApplyRemoteBucket merges them into one bucket instead of adding a second.
const std::vector<DefaultBucket> DefaultBuckets = {
    {"photos", "photos", "Фото", "camera"},
    {"videos", "videos", "Видео", "film"},
    {"music", "music", "Музыка", "musical-note"},
    {"images", "images", "Изображения", "photo"},
    {"documents", "documents", "Документы", "document-text"},
    {"other", "other", "Другое", "archive-box"},
};

// This stamp decides whether a creation or a deletion wins in ApplyRemoteBucket. A deleted record
// without a deletion stamp falls back to its creation stamp. ApplyRemoteBucket applies the same
// rule to the local row (localState) and reviveBucketTx applies it in SQL, so a change here has to
// be made in those places too.
const std::string& BucketRecord::stateHLC() const {
  if (Deleted && !DeletedHLC.empty()) return DeletedHLC;
  return CreatedHLC;
}

namespace {

// Finds tombstones as well as live rows, so callers can tell three cases apart: no row (id
// unknown), 0 (live) and 1 (deleted).
constexpr const char* kBucketDeleted = "SELECT deleted FROM buckets WHERE bucket_id = ?";
// Only live rows count, so deleting a bucket frees its name for a new one.
constexpr const char* kLiveNameTaken = "SELECT 1 FROM buckets WHERE name = ? AND deleted = 0 LIMIT 1";
// Leaves out the bucket being edited; otherwise saving a new icon under an unchanged name would
// collide with the bucket's own row.
constexpr const char* kLiveNameTakenByOther =
    "SELECT 1 FROM buckets WHERE name = ? AND deleted = 0 AND bucket_id <> ? LIMIT 1";

// Binds `args` to a just prepared statement and steps to its first row: true when
// there is one (the statement then stands on it), false when the query has none. A
// failed prepare is passed on, so callers check one result.
Result<bool> firstRow(Result<sqlite::Stmt>& s, const auto&... args) {
  if (!s) return fail(s.error());
  s->args(args...);
  return s->step();
}

// The statement ends with this call, so only the fact that a row exists comes back. Callers that
// need its columns use firstRow on a statement of their own.
Result<bool> exists(sqlite::Conn& c, const char* sql, const auto&... args) {
  auto s = c.prepare(sql);
  return firstRow(s, args...);
}

// The live buckets of one stored name, the one that keeps it first.
constexpr const char* kLiveByName =
    "SELECT bucket_id FROM buckets WHERE name = ? AND deleted = 0 ORDER BY created_hlc, bucket_id";

// Builds the name shown for a bucket that does not keep its stored name to itself: "photos" with
// the id "a1b2c3d4e5" becomes "photos-a1b2c3d4". An id shorter than eight characters is used
// whole. The result is never written to the name column.
std::string shownName(std::string_view name, std::string_view bucketID) {
  return std::string(name) + "-" + std::string(bucketID.substr(0, 8));
}

// The order is part of the contract: the first id is the bucket shown under the plain name, and
// the ones after it get shownName. Earliest creation stamp wins and the id breaks ties, so nodes
// holding the same rows pick the same owner. The result is empty when no live bucket has the name.
Result<std::vector<std::string>> liveIDsByName(sqlite::Conn& c, std::string_view name) {
  std::vector<std::string> ids;
  auto s = c.prepare(kLiveByName);
  if (!s) return fail(s.error());
  s->args(name);
  for (;;) {
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    ids.push_back(s->colText(0));
  }
}

// Joins a bucket row (alias b) to its own retention rule (alias r; NULLs when it has none).
#define KIVO_RETENTION_JOIN " LEFT JOIN bucket_retention r ON r.bucket_id = b.bucket_id "

// The retention rule in columns col (noncurrent_days) and col + 1 (max_noncurrent) of a
// row joined with bucket_retention.
BucketRetention retentionAt(const sqlite::Stmt& s, int col) { return {s.colOptInt(col), s.colOptInt(col + 1)}; }

// Sets the bucket's own retention rule; an empty one removes it (the node's default).
Status writeRetentionTx(Tx& tx, std::string_view bucketID, const BucketRetention& r) {
  // The two statements take different bindings, one value for the DELETE and three for the upsert,
  // so the r.empty() test here and the one before exec have to stay the same.
  auto s = r.empty() ? tx.conn.prepare("DELETE FROM bucket_retention WHERE bucket_id = ?")
                     : tx.conn.prepare(
                           "INSERT INTO bucket_retention(bucket_id, noncurrent_days, max_noncurrent) VALUES(?, ?, ?) "
                           "ON CONFLICT(bucket_id) DO UPDATE SET noncurrent_days = excluded.noncurrent_days, "
                           "max_noncurrent = excluded.max_noncurrent");
  if (!s) return fail(s.error());
  if (r.empty()) return s->args(bucketID).exec();
  return s->args(bucketID, r.NoncurrentDays, r.MaxNoncurrent).exec();
}

}  // namespace

// An id that was never seen and a tombstoned one both give false; an error means the query itself
// failed.
Result<bool> Store::bucketLiveByID(std::string_view bucketID) {
  bool live = false;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(kBucketDeleted);
    auto row = firstRow(s, bucketID);
    if (!row) return fail(row.error());
    // The row test comes first because there is no column to read when the id is unknown.
    live = *row && s->colInt(0) == 0;
    return ok();
  });
  if (!st) return fail(st.error());
  return live;
}

// Turns "not live" into ErrNoSuchBucket, while a database error is passed on unchanged, so callers
// can tell the two apart.
Status Store::requireLiveBucket(std::string_view bucket) {
  auto live = bucketLiveByID(bucket);
  if (!live) return fail(live.error());
  if (!*live) return fail(ErrNoSuchBucket);
  return ok();
}

// Resolves the names that ListBuckets hands out. The whole text is tried as a stored name first,
// so a bucket really named "photos-a1b2c3d4" wins over one that is merely shown that way. The
// result is also empty when a query fails, because the status is dropped.
std::optional<std::string> Store::BucketIDByName(std::string_view name) {
  std::optional<std::string> out;
  (void)withConn([&](sqlite::Conn& c) -> Status {
    auto owners = liveIDsByName(c, name);
    if (!owners) return fail(owners.error());
    if (!owners->empty()) {
      out = owners->front();
      return ok();
    }
    // "<name>-<id prefix>": a bucket that shares its stored name with an earlier one.
    auto dash = name.rfind('-');
    // Without a dash, or with nothing after the last one, the text cannot be a name plus an id
    // prefix.
    if (dash == std::string_view::npos || dash + 1 == name.size()) return ok();
    auto sharing = liveIDsByName(c, name.substr(0, dash));
    if (!sharing) return fail(sharing.error());
    // Starts at 1 because the bucket at 0 is shown under the plain name. For "photos-a1b2c3d4" the
    // stored name is "photos", and the match is the later bucket whose id begins with "a1b2c3d4".
    for (std::size_t i = 1; i < sharing->size(); ++i) {
      if (shownName(name.substr(0, dash), (*sharing)[i]) == name) {
        out = (*sharing)[i];
        break;
      }
    }
    return ok();
  });
  return out;
}

// The reverse of BucketIDByName for live buckets. A tombstoned bucket still yields its stored
// name, without a suffix; only an unknown id or a failed first query yields nothing.
std::optional<std::string> Store::BucketNameByID(std::string_view bucketID) {
  std::optional<std::string> out;
  (void)withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT name, deleted FROM buckets WHERE bucket_id = ?");
    auto row = firstRow(s, bucketID);
    if (!row || !*row) return ok();
    // Set before the lookup of owners, so the stored name is still returned if that lookup fails.
    out = s->colText(0);
    if (s->colInt(1) != 0) return ok();
    auto owners = liveIDsByName(c, *out);
    if (owners && !owners->empty() && owners->front() != bucketID) out = shownName(*out, bucketID);
    return ok();
  });
  return out;
}

// Creates a bucket or brings a tombstoned id back under the given name. Blank ids and names are
// refused, but the check trims only for itself: the text is stored as passed in. ErrBucketExists
// means either that a live bucket has the name or that the id itself is live.
Status Store::CreateBucket(std::string_view id, std::string_view name) {
  if (trimSpace(id).empty() || trimSpace(name).empty()) return fail("store: bucket id and name required");
  BucketRecord rec;
  auto st = withWriteTx([&](Tx& tx) -> Status {
    // Stamped under the write lock, as versions are: bucket changes commit in the order
    // of their stamps, and the author is the node id in force at the commit.
    const hlc::Stamp stamp = clock_->Now();
    const std::string text = stamp.Encode();
    auto taken = exists(tx.conn, kLiveNameTaken, name);
    if (!taken) return fail(taken.error());
    if (*taken) return fail(ErrBucketExists);
    auto s = tx.conn.prepare(kBucketDeleted);
    auto row = firstRow(s, id);
    if (!row) return fail(row.error());
    if (*row) {
      if (s->colInt(0) == 0) return fail(ErrBucketExists);
      // The tombstone row is reused. Clearing deleted_hlc along with the flag makes the new
      // created_hlc the stamp that later merges compare against.
      auto u = tx.conn.prepare(
          "UPDATE buckets SET name = ?, created_hlc = ?, author_node = ?, deleted = 0, deleted_hlc = '', "
          "created_wall = ? WHERE bucket_id = ?");
      if (!u) return fail(u.error());
      if (auto e = u->args(name, text, nodeID_, shownWall(stamp), id).exec(); !e) return e;
    } else {
      auto ins = tx.conn.prepare(
          "INSERT INTO buckets(bucket_id, name, created_hlc, author_node, deleted, deleted_hlc, created_wall) "
          "VALUES(?, ?, ?, ?, 0, '', ?)");
      if (!ins) return fail(ins.error());
      if (auto e = ins->args(id, name, text, nodeID_, shownWall(stamp)).exec(); !e) return e;
    }
    rec.BucketID = std::string(id);
    rec.Name = std::string(name);
    rec.CreatedHLC = text;
    rec.AuthorNode = nodeID_;
    rec.CreatedWall = shownWall(stamp);
    // Goes into the same transaction as the row, so the bucket change and its stamp are committed
    // or rolled back together.
    return persistStampTx(tx, stamp);
  });
  if (!st) return st;
  // Fired after the transaction has succeeded, so listeners never hear of a creation that was
  // rolled back.
  fireLocalBucket(rec);
  fireChange(ChangeEvent{"bucket", std::string(id), "", false});
  return ok();
}

// Can be run repeatedly: a default that already exists is skipped before its metadata is touched,
// so a changed label or icon survives. A default that was deleted counts as missing, and
// CreateBucket revives it unless its name is now taken.
Status Store::SeedDefaultBuckets() {
  for (const auto& d : DefaultBuckets) {
    auto st = CreateBucket(d.ID, d.Name);
    if (!st) {
      if (st.error().is(ErrBucketExists)) continue;
      return failWrap("seed default bucket " + hlc::Quote(d.ID), st.error());
    }
    // SetBucketMeta takes the label before the icon, while the SQL in this file lists the icon
    // first. All are strings, so a swap would compile unnoticed.
    if (auto m = SetBucketMeta(d.ID, d.Name, d.Label, d.Icon); !m) {
      return failWrap("seed default bucket meta " + hlc::Quote(d.ID), m.error());
    }
  }
  return ok();
}

Status Store::DeleteBucket(std::string_view bucketID) { return deleteBucket(bucketID, false); }

Status Store::DeleteBucketIfEmpty(std::string_view bucketID) { return deleteBucket(bucketID, true); }

// Marks the bucket deleted and announces the whole record. An unknown id and an already deleted
// bucket both give ErrNoSuchBucket, so a repeated deletion does not move the tombstone's stamp.
// The emptiness check shares the write transaction with the update, so no version can be committed
// between the two.
Status Store::deleteBucket(std::string_view bucketID, bool requireEmpty) {
  BucketRecord rec;
  auto st = withWriteTx([&](Tx& tx) -> Status {
    // Stamped under the write lock, as versions are: bucket changes commit in the order
    // of their stamps, and the author is the node id in force at the commit.
    const hlc::Stamp stamp = clock_->Now();
    const std::string text = stamp.Encode();
    auto s = tx.conn.prepare(
        "SELECT b.deleted, b.name, b.created_hlc, b.author_node, b.created_wall, b.icon, b.label, b.meta_hlc, "
        "r.noncurrent_days, r.max_noncurrent FROM buckets b " KIVO_RETENTION_JOIN
        "WHERE b.bucket_id = ?");
    auto row = firstRow(s, bucketID);
    if (!row) return fail(row.error());
    if (!*row || s->colInt(0) != 0) return fail(ErrNoSuchBucket);
    if (requireEmpty) {
      // The query does not filter on versions.deleted, so a bucket whose remaining versions are
      // all marked deleted still counts as holding something.
      auto any = tx.conn.prepare("SELECT 1 FROM versions WHERE bucket = ? LIMIT 1");
      auto held = firstRow(any, bucketID);
      if (!held) return fail(held.error());
      if (*held) return fail(ErrBucketNotEmpty);
    }
    // The record is filled completely, not just with the deletion, because a node that does not
    // have the bucket yet inserts the record as it comes.
    rec.BucketID = std::string(bucketID);
    rec.Name = s->colText(1);
    rec.CreatedHLC = s->colText(2);
    rec.AuthorNode = s->colText(3);
    rec.CreatedWall = s->colInt(4);
    rec.Icon = s->colText(5);
    rec.Label = s->colText(6);
    rec.MetaHLC = s->colText(7);
    rec.Retention = retentionAt(*s, 8);
    rec.Deleted = true;
    rec.DeletedHLC = text;
    // Name, icon, label, creation stamp and retention rule stay in place, which is what lets
    // reviveBucketTx restore the bucket later.
    auto u = tx.conn.prepare("UPDATE buckets SET deleted = 1, deleted_hlc = ? WHERE bucket_id = ?");
    if (!u) return fail(u.error());
    if (auto e = u->args(text, bucketID).exec(); !e) return e;
    return persistStampTx(tx, stamp);
  });
  if (!st) return st;
  fireLocalBucket(rec);
  fireChange(ChangeEvent{"bucket", std::string(bucketID), "", true});
  return ok();
}

// Changes only the metadata half of a live bucket: meta_hlc gets a new stamp while the creation
// stamp stays, so a rename does not compete with a create or delete made on another node. Leaving
// retention out keeps the current rule; passing an empty one removes it.
Status Store::SetBucketMeta(std::string_view bucketID, std::string_view name, std::string_view label,
                            std::string_view icon, std::optional<BucketRetention> retention) {
  if (trimSpace(name).empty()) return fail("store: bucket name required");
  BucketRecord rec;
  auto st = withWriteTx([&](Tx& tx) -> Status {
    // Stamped under the write lock, as versions are: bucket changes commit in the order
    // of their stamps, and the author is the node id in force at the commit.
    const hlc::Stamp stamp = clock_->Now();
    const std::string text = stamp.Encode();
    auto s = tx.conn.prepare(
        "SELECT b.deleted, b.created_hlc, b.author_node, b.deleted_hlc, b.created_wall, r.noncurrent_days, "
        "r.max_noncurrent FROM buckets b " KIVO_RETENTION_JOIN
        "WHERE b.bucket_id = ?");
    auto row = firstRow(s, bucketID);
    if (!row) return fail(row.error());
    if (!*row || s->colInt(0) != 0) return fail(ErrNoSuchBucket);
    rec.BucketID = std::string(bucketID);
    rec.CreatedHLC = s->colText(1);
    rec.AuthorNode = s->colText(2);
    rec.DeletedHLC = s->colText(3);
    rec.CreatedWall = s->colInt(4);
    rec.Deleted = false;
    rec.Name = std::string(name);
    rec.Icon = std::string(icon);
    rec.Label = std::string(label);
    rec.MetaHLC = text;
    // With a stored rule of 30 days and no argument, 30 is read back and written again, so the
    // announced record carries the rule in force rather than an empty one, which would clear it on
    // the receiving node.
    rec.Retention = retention ? *retention : retentionAt(*s, 5);
    // Local changes may not produce a shared name. ApplyRemoteBucket makes no such check, so live
    // buckets with equal names can still arrive by replication.
    auto taken = exists(tx.conn, kLiveNameTakenByOther, name, bucketID);
    if (!taken) return fail(taken.error());
    if (*taken) return fail(ErrBucketNameTaken);
    auto u = tx.conn.prepare("UPDATE buckets SET name = ?, icon = ?, label = ?, meta_hlc = ? WHERE bucket_id = ?");
    if (!u) return fail(u.error());
    if (auto e = u->args(name, icon, label, text, bucketID).exec(); !e) return e;
    if (auto e = writeRetentionTx(tx, bucketID, rec.Retention); !e) return e;
    return persistStampTx(tx, stamp);
  });
  if (!st) return st;
  fireLocalBucket(rec);
  fireChange(ChangeEvent{"bucket", std::string(bucketID), "", false});
  return ok();
}

// Lists live buckets under the names that BucketIDByName resolves. Rows with equal stored names
// come out next to each other, so comparing each with the one before is enough to find the
// sharers.
Result<std::vector<Bucket>> Store::ListBuckets() {
  std::vector<Bucket> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    // Within one name the order matches kLiveByName. If the two differed, the listing and
    // BucketIDByName would disagree on which bucket keeps the plain name.
    auto s = c.prepare(
        "SELECT b.bucket_id, b.name, b.created_wall, b.created_hlc, b.icon, b.label, r.noncurrent_days, "
        "r.max_noncurrent FROM buckets b " KIVO_RETENTION_JOIN
        "WHERE b.deleted = 0 ORDER BY b.name, b.created_hlc, b.bucket_id");
    if (!s) return fail(s.error());
    std::string previous;
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      Bucket b{s->colText(0), s->colText(1), s->colInt(2), s->colText(3), s->colText(4), s->colText(5),
               retentionAt(*s, 6)};
      const bool shared = !out.empty() && b.Name == previous;
      // Remembers the stored name before a suffix is added; otherwise the third bucket of one name
      // would be compared with the second's shown name and slip through unsuffixed.
      previous = b.Name;
      if (shared) b.Name = shownName(b.Name, b.BucketID);
      out.push_back(std::move(b));
    }
  });
  if (!st) return fail(st.error());
  // Suffixes can break the SQL order. Stored names "photos", "photos", "photos-2" become "photos",
  // "photos-a1b2c3d4", "photos-2", and the last one belongs before the second.
  std::stable_sort(out.begin(), out.end(), [](const Bucket& a, const Bucket& b) { return a.Name < b.Name; });
  return out;
}

// Unlike ListBuckets, this includes tombstones and gives stored names without suffixes, which is
// the form ApplyRemoteBucket merges.
Result<std::vector<BucketRecord>> Store::ListBucketRecords() {
  std::vector<BucketRecord> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(
        "SELECT b.bucket_id, b.name, b.created_hlc, b.author_node, b.deleted, b.deleted_hlc, b.created_wall, b.icon, "
        "b.label, b.meta_hlc, r.noncurrent_days, r.max_noncurrent FROM buckets b "
        KIVO_RETENTION_JOIN "ORDER BY b.bucket_id");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      BucketRecord r;
      r.BucketID = s->colText(0);
      r.Name = s->colText(1);
      r.CreatedHLC = s->colText(2);
      r.AuthorNode = s->colText(3);
      r.Deleted = s->colInt(4) != 0;
      r.DeletedHLC = s->colText(5);
      r.CreatedWall = s->colInt(6);
      r.Icon = s->colText(7);
      r.Label = s->colText(8);
      r.MetaHLC = s->colText(9);
      r.Retention = retentionAt(*s, 10);
      out.push_back(std::move(r));
    }
  });
  if (!st) return fail(st.error());
  return out;
}

// Announces the buckets that share this one's name, except the one that keeps it, and not just the
// bucket passed in: an arriving bucket with an earlier creation stamp takes over the plain name,
// and then it is the former owner whose shown name changes. With no sharer, a deleted bucket or a
// failed query, nothing is fired.
void Store::reportSharedName(std::string_view bucketID) {
  std::string name;
  std::vector<std::string> ids;
  (void)withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT name FROM buckets WHERE bucket_id = ? AND deleted = 0");
    auto row = firstRow(s, bucketID);
    if (!row || !*row) return ok();
    name = s->colText(0);
    auto live = liveIDsByName(c, name);
    if (live) ids = std::move(*live);
    return ok();
  });
  for (std::size_t i = 1; i < ids.size(); ++i) {
    logging::info("bucket name shared: shown under another name",
                  {{"name", name}, {"bucket_id", ids[i]}, {"shown", shownName(name, ids[i])}, {"keeps_name", ids[0]}});
    fireChange(ChangeEvent{"bucket", ids[i], "", false, "rename"});
  }
}

// Undoes a deletion when its stamp is older than `after`. An empty optional means there was
// nothing to do: the bucket is unknown, already live, or was deleted at or after that point. It
// works inside the caller's transaction, so the caller persists the stamp and fires the events
// once the commit has succeeded.
Result<std::optional<BucketRecord>> Store::reviveBucketTx(Tx& tx, std::string_view bucketID,
                                                          const hlc::Stamp& stamp, std::string_view after) {
  auto s = tx.conn.prepare(
      "SELECT b.deleted, b.name, b.icon, b.label, b.meta_hlc, CASE b.deleted_hlc WHEN '' THEN b.created_hlc ELSE "
      "b.deleted_hlc END, r.noncurrent_days, r.max_noncurrent FROM buckets b "
      KIVO_RETENTION_JOIN "WHERE b.bucket_id = ?");
  auto row = firstRow(s, bucketID);
  if (!row) return fail(row.error());
  // Encoded stamps are compared as text, as in the merge below. A deletion stamped exactly `after`
  // stands.
  if (!*row || s->colInt(0) == 0 || s->colText(5) >= after) return std::optional<BucketRecord>{};
  // Initialised by position, so the values depend on the order of BucketRecord's fields. The old
  // metadata stamp is kept because reviving is not a metadata change, while the creation stamp and
  // author become this node's.
  BucketRecord rec{std::string(bucketID), s->colText(1),    stamp.Encode(), nodeID_,       false,
                   "",                    shownWall(stamp), s->colText(2),  s->colText(3), s->colText(4),
                   retentionAt(*s, 6)};
  auto u = tx.conn.prepare(
      "UPDATE buckets SET deleted = 0, deleted_hlc = '', created_hlc = ?, author_node = ?, created_wall = ? "
      "WHERE bucket_id = ?");
  if (!u) return fail(u.error());
  if (auto e = u->args(rec.CreatedHLC, rec.AuthorNode, rec.CreatedWall, bucketID).exec(); !e) return fail(e.error());
  return std::optional<BucketRecord>(std::move(rec));
}

// Merges one replicated record and returns whether the local state changed. Existence and metadata
// are compared separately, each by its own stamp, so a record can win one and lose the other.
// Applying the same record twice changes nothing the second time.
Result<bool> Store::ApplyRemoteBucket(const BucketRecord& record) {
  if (trimSpace(record.BucketID).empty()) return fail("store: nil or unidentified bucket");
  const std::string& state = record.stateHLC();
  auto parsed = hlc::Parse(state);
  if (!parsed) return failWrap("store: bad bucket hlc " + hlc::Quote(state), parsed.error());
  std::optional<hlc::Stamp> meta;
  if (!record.MetaHLC.empty()) {
    if (auto m = hlc::Parse(record.MetaHLC)) meta = *m;
  }
  // Both stamps are checked before either reaches clock_->Update, since updating a hybrid logical
  // clock moves it forward to the stamp it is given, and a refused one must not do that.
  if (auto st = refuseFarFuture(*parsed, state); !st) return fail(st.error());
  if (meta) {
    if (auto st = refuseFarFuture(*meta, record.MetaHLC); !st) return fail(st.error());
  }
  hlc::Stamp stamp = clock_->Update(*parsed);
  if (meta) stamp = clock_->Update(*meta);
  bool applied = false;
  std::optional<BucketRecord> revived;
  auto st = withWriteTx([&](Tx& tx) -> Status {
    auto s = tx.conn.prepare("SELECT deleted, created_hlc, deleted_hlc, meta_hlc FROM buckets WHERE bucket_id = ?");
    auto row = firstRow(s, record.BucketID);
    if (!row) return fail(row.error());
    if (!*row) {
      // A tombstone for an unknown bucket is inserted too: if the older creation arrives later, it
      // loses the stamp comparison instead of making the bucket live. A blank name is replaced by
      // the id.
      std::string name = trimSpace(record.Name).empty() ? record.BucketID : record.Name;
      auto ins = tx.conn.prepare(
          "INSERT INTO buckets(bucket_id, name, created_hlc, author_node, deleted, deleted_hlc, created_wall, icon, "
          "label, meta_hlc) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!ins) return fail(ins.error());
      if (auto e = ins->args(record.BucketID, name, record.CreatedHLC, record.AuthorNode, record.Deleted,
                             record.DeletedHLC, record.CreatedWall, record.Icon, record.Label, record.MetaHLC)
                       .exec();
          !e)
        return e;
      if (auto e = writeRetentionTx(tx, record.BucketID, record.Retention); !e) return e;
      applied = true;
    } else {
      const bool localDeleted = s->colInt(0) != 0;
      const std::string localCreated = s->colText(1);
      const std::string localDeletedHLC = s->colText(2);
      const std::string localMeta = s->colText(3);
      const std::string& localState = (localDeleted && !localDeletedHLC.empty()) ? localDeletedHLC : localCreated;
      // Strictly newer only. With a local deletion at 20, a creation stamped 15 is ignored and one
      // stamped 25 revives the bucket. The name is not written here because it belongs to the
      // metadata stamp.
      if (state > localState) {
        auto u = tx.conn.prepare(
            "UPDATE buckets SET created_hlc = ?, author_node = ?, deleted = ?, deleted_hlc = ?, created_wall = ? "
            "WHERE bucket_id = ?");
        if (!u) return fail(u.error());
        if (auto e = u->args(record.CreatedHLC, record.AuthorNode, record.Deleted, record.DeletedHLC,
                             record.CreatedWall, record.BucketID)
                         .exec();
            !e)
          return e;
        applied = true;
      }
      // Checked whatever the outcome above: a bucket deleted locally at 20 stays deleted when a
      // record created at 5 with metadata from 30 arrives, but takes the new name, icon, label and
      // rule.
      if (!record.MetaHLC.empty() && record.MetaHLC > localMeta) {
        auto u = tx.conn.prepare("UPDATE buckets SET name = ?, icon = ?, label = ?, meta_hlc = ? WHERE bucket_id = ?");
        if (!u) return fail(u.error());
        if (auto e = u->args(record.Name, record.Icon, record.Label, record.MetaHLC, record.BucketID).exec(); !e)
          return e;
        // A peer that knows no retention rules sends none: its later change of the
        // name, icon or label returns the bucket to the node's default rule.
        if (auto e = writeRetentionTx(tx, record.BucketID, record.Retention); !e) return e;
        applied = true;
      }
      if (!applied) return ok();
    }
    // A deletion that misses content written into the bucket after it (on a device that
    // did not know of it) is undone at once, with a stamp that wins everywhere.
    if (record.Deleted) {
      // MAX without GROUP BY returns a row even when nothing matches, so the test below also looks
      // for empty text. Only current versions that are not deleted count as content.
      auto newest = tx.conn.prepare(
          "SELECT MAX(v.hlc) FROM current c JOIN versions v ON v.bucket = c.bucket AND v.key = c.key "
          "AND v.version_id = c.version_id WHERE c.bucket = ? AND v.deleted = 0");
      auto row = firstRow(newest, record.BucketID);
      if (!row) return fail(row.error());
      if (*row && !newest->colText(0).empty()) {
        // Taken after the clock was updated with the incoming deletion, so it is later than that
        // deletion and wins the comparison on other nodes. For a deletion at 20, content from 25
        // leads to a revival and content from 15 does not.
        const hlc::Stamp again = clock_->Now();
        auto r = reviveBucketTx(tx, record.BucketID, again, newest->colText(0));
        if (!r) return fail(r.error());
        revived = std::move(*r);
        if (revived) return persistStampTx(tx, again);
      }
    }
    return persistStampTx(tx, stamp);
  });
  if (!st) return fail(st.error());
  // The revival is a change authored here, so it goes out through fireLocalBucket. A record that
  // was merely merged, as below, fires only the change event.
  if (revived) {
    logging::warn("bucket deletion undone: the bucket holds content written after it",
                  {{"bucket_id", record.BucketID}, {"name", revived->Name}});
    fireLocalBucket(*revived);
    fireChange(ChangeEvent{"bucket", record.BucketID, "", false, "restore"});
    reportSharedName(record.BucketID);
    return true;
  }
  if (applied) {
    fireChange(ChangeEvent{"bucket", record.BucketID, "", record.Deleted});
    if (!record.Deleted) reportSharedName(record.BucketID);
  }
  return applied;
}

}  // namespace kivo::store
