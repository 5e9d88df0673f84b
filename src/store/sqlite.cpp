#include "store/sqlite.hpp"

#include "store/fingerprint.hpp"
#include "store/internal.hpp"

namespace kivo::store::sqlite {

namespace {

// icontains(hay, needle): 1 when lower(hay) contains lower(needle). A non-text
// argument counts as the empty text. The lowered needle is kept as auxiliary data
// so a scan lowercases it once per statement, not once per row.
void icontainsFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  auto text = [](sqlite3_value* v) -> std::string_view {
    if (sqlite3_value_type(v) != SQLITE_TEXT) return {};
    const unsigned char* p = sqlite3_value_text(v);
    int n = sqlite3_value_bytes(v);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view{};
  };
  auto* needle = static_cast<std::string*>(sqlite3_get_auxdata(ctx, 1));
  if (needle == nullptr) {
    auto* fresh = new std::string(lowerUnicode(text(argv[1])));
    sqlite3_set_auxdata(ctx, 1, fresh, [](void* p) { delete static_cast<std::string*>(p); });
    needle = static_cast<std::string*>(sqlite3_get_auxdata(ctx, 1));
    if (needle == nullptr) {
      // SQLite could not keep the auxiliary data (it already freed `fresh`).
      std::string n = lowerUnicode(text(argv[1]));
      sqlite3_result_int(ctx, lowerUnicode(text(argv[0])).find(n) != std::string::npos ? 1 : 0);
      return;
    }
  }
  if (needle->empty()) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  sqlite3_result_int(ctx, containsLowered(text(argv[0]), *needle) ? 1 : 0);
}

// kivo_fp(id): the id's fingerprint (fingerprint.hpp). kivo_fpadd(a, b) and
// kivo_fpsub(a, b): a sum of fingerprints plus or minus another, modulo 2^64. The cells
// of version ids (kSchema's triggers) are kept with them, so every connection that
// writes version rows must have them: one without fails on such a write instead of
// leaving the cells wrong.
void fpFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* p = sqlite3_value_text(argv[0]);
  const int n = sqlite3_value_bytes(argv[0]);
  const std::string_view id = p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : "";
  sqlite3_result_int64(ctx, fingerprintToSQL(idFingerprint(id)));
}

void fpAddFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto a = fingerprintFromSQL(sqlite3_value_int64(argv[0])), b = fingerprintFromSQL(sqlite3_value_int64(argv[1]));
  sqlite3_result_int64(ctx, fingerprintToSQL(a + b));
}

void fpSubFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto a = fingerprintFromSQL(sqlite3_value_int64(argv[0])), b = fingerprintFromSQL(sqlite3_value_int64(argv[1]));
  sqlite3_result_int64(ctx, fingerprintToSQL(a - b));
}

}  // namespace

Error dbError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (msg.empty() || msg == "not an error") msg = sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return Error(ErrConstraint, msg);
  return Error(msg);
}

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    if (inUse_) *inUse_ = false;
  }
}

Stmt& Stmt::bind(int i, std::string_view v) {
  int rc = sqlite3_bind_text(s_, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, std::optional<std::int64_t> v) {
  if (v) return bind(i, *v);
  int rc = sqlite3_bind_null(s_, i);
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bindRc_ != SQLITE_OK) return fail(dbError(db_, bindRc_));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(dbError(db_, sqlite3_extended_errcode(db_)));
}

Status Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return ok();
  }
}

std::string Stmt::colText(int i) const {
  const unsigned char* p = sqlite3_column_text(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::unique_ptr<Conn>> Conn::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = dbError(db, rc);
    sqlite3_close_v2(db);
    return fail(e);
  }
  std::unique_ptr<Conn> c(new Conn(db));
  sqlite3_extended_result_codes(db, 1);
  // busy_timeout first so that switching to WAL waits for another connection's lock.
  static const char* pragmas =
      "PRAGMA busy_timeout=5000;"
      "PRAGMA journal_mode=WAL;"
      "PRAGMA foreign_keys=ON;"
      // FULL: a commit is on disk when COMMIT returns. With NORMAL a power cut may roll
      // back the last commits of the WAL while their blobs, synced before, survive and
      // are then swept as orphans: an answered write would be lost.
      "PRAGMA synchronous=FULL;"
      // 16 MiB of page cache per connection keeps listing a large bucket from
      // re-reading index pages. (No mmap: a disk error must stay an error, not a
      // SIGBUS in the middle of a read.)
      "PRAGMA cache_size=-16384;";
  if (auto st = c->exec(pragmas); !st) return fail(st.error());
  rc = sqlite3_create_function_v2(db, "icontains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, icontainsFn,
                                  nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(dbError(db, rc));
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  for (const Fn& f : {Fn{"kivo_fp", 1, fpFn}, Fn{"kivo_fpadd", 2, fpAddFn}, Fn{"kivo_fpsub", 2, fpSubFn}}) {
    rc = sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(dbError(db, rc));
  }
  return c;
}

Conn::~Conn() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(it->second.stmt, db_, false, &it->second.inUse);
  }
  sqlite3_stmt* s = nullptr;
  const bool cacheIt = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql, -1, cacheIt ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return fail(dbError(db_, rc));
  }
  if (!cacheIt) return Stmt(s, db_, true, nullptr);  // the cached one is busy (nested use)
  auto& slot = cache_[sql];
  slot.stmt = s;
  slot.inUse = true;
  return Stmt(s, db_, false, &slot.inUse);
}

Status Conn::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return fail(Error(ErrConstraint, msg));
    return fail(Error(msg));
  }
  return ok();
}

}  // namespace kivo::store::sqlite
