// A thin RAII layer over the SQLite C API for the store.
//
// Conn owns one sqlite3 connection and a cache of prepared statements keyed by
// their SQL text's address (the store's statements are string literals). Stmt is a
// borrowed, reset-on-destruction handle to one of them, with typed binding and
// column access. Errors carry SQLite's own message; constraint failures also carry
// ErrConstraint so callers can tell them apart.
//
// Thread-safety: a Conn and its Stmts belong to one thread at a time (the pool hands
// a connection to one caller); the connection is opened without SQLite's own mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::store::sqlite {

// Attached to errors whose primary result code is SQLITE_CONSTRAINT (unique
// violations among them); the message stays SQLite's own text.
inline const ErrorKind ErrConstraint{"sqlite: constraint failed"};

Error dbError(sqlite3* db, int rc);

class Stmt {
 public:
  Stmt(sqlite3_stmt* s, sqlite3* db, bool owned, bool* inUse) : s_(s), db_(db), owned_(owned), inUse_(inUse) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_), db_(o.db_), owned_(o.owned_), inUse_(o.inUse_) {
    o.s_ = nullptr;
    o.inUse_ = nullptr;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  // NULL when empty.
  Stmt& bind(int i, std::optional<std::int64_t> v);

  // Binds the arguments to parameters 1..n in order.
  template <typename... A>
  Stmt& args(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  // true: a row is available; false: done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status exec();

  std::int64_t colInt(int i) const { return sqlite3_column_int64(s_, i); }
  std::string colText(int i) const;
  bool colNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  // Empty for NULL.
  std::optional<std::int64_t> colOptInt(int i) const {
    return colNull(i) ? std::nullopt : std::optional<std::int64_t>(colInt(i));
  }

 private:
  sqlite3_stmt* s_;
  sqlite3* db_;
  bool owned_;
  bool* inUse_;
  int bindRc_ = SQLITE_OK;  // first binding failure, reported by step()
};

class Conn {
 public:
  // Opens (creating when missing) the database file and applies the pragmas and the
  // application functions every pooled connection needs.
  static Result<std::unique_ptr<Conn>> open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement for a SQL text with static storage (cached per connection).
  Result<Stmt> prepare(const char* sql);
  // Runs one or more statements without results.
  Status exec(const char* sql);
  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  sqlite3* db_;
  std::map<const char*, Cached> cache_;
};

}  // namespace kivo::store::sqlite
