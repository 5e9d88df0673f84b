// Listing (prefix, ordered by key, from the current rows) and key search over the
// current versions of every live bucket.
#include <optional>

#include "store/internal.hpp"

namespace kivo::store {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upperOf(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char lowerOf(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// LIKE 'prefix%' as SQLite evaluates it by default: ASCII letters match either case,
// every other character exactly.
bool likePrefix(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (key[i] != prefix[i] && !(isAsciiLetter(prefix[i]) && lowerOf(key[i]) == lowerOf(prefix[i]))) return false;
  }
  return true;
}

// The case variants of the prefix are the smallest keys of the ranges LIKE accepts.
// Given a key that LIKE rejects, returns the smallest variant greater than it: the
// next place where a matching key can be, or nothing when no variant is greater.
std::optional<std::string> nextVariant(std::string_view key, std::string_view prefix) {
  auto upperRest = [&](std::size_t from) {
    std::string r;
    for (std::size_t j = from; j < prefix.size(); ++j) r.push_back(upperOf(prefix[j]));
    return r;
  };
  std::size_t i = 0;
  while (i < prefix.size() && i < key.size() &&
         (key[i] == prefix[i] || (isAsciiLetter(prefix[i]) && lowerOf(key[i]) == lowerOf(prefix[i]))))
    ++i;
  if (i == key.size()) return std::string(key.substr(0, i)) + upperRest(i);
  // Smallest variant of position i above the key's byte there.
  const unsigned char k = static_cast<unsigned char>(key[i]);
  const char lo = upperOf(prefix[i]), hi = lowerOf(prefix[i]);
  for (char c : {lo, hi}) {
    if (static_cast<unsigned char>(c) > k) return std::string(key.substr(0, i)) + c + upperRest(i + 1);
  }
  // Otherwise move the last capital letter before i to its small form.
  for (std::size_t j = i; j-- > 0;) {
    if (isAsciiLetter(prefix[j]) && key[j] == upperOf(prefix[j]))
      return std::string(key.substr(0, j)) + lowerOf(prefix[j]) + upperRest(j + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ObjectInfo>> Store::ListObjects(std::string_view bucket, std::string_view prefix, int maxKeys) {
  if (auto st = requireLiveBucket(bucket); !st) return fail(st.error());
  const std::size_t limit = static_cast<std::size_t>(maxKeys > 0 ? maxKeys : 1000);
  // The result is exactly "key LIKE escapeLike(prefix) || '%' ESCAPE '\'" in key
  // order. LIKE ignores ASCII case, so SQLite cannot seek to the prefix itself; this
  // walks the (bucket, key) primary key from the smallest case variant of the prefix
  // and, at a key that does not match, seeks to the next variant, so the cost follows
  // the rows returned, not the bucket's size.
  std::vector<ObjectInfo> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    std::optional<std::string> from = nextVariant("", prefix);
    while (from && out.size() < limit) {
      auto s = c.prepare(
          "SELECT c.key, v.deleted, v.size, v.etag, v.content_type, v.created_wall, v.version_id "
          "FROM current c CROSS JOIN versions v ON v.bucket = c.bucket AND v.key = c.key AND "
          "v.version_id = c.version_id WHERE c.bucket = ?1 AND c.key >= ?2 ORDER BY c.key");
      if (!s) return fail(s.error());
      s->bind(1, bucket).bind(2, *from);
      from.reset();
      for (;;) {
        auto row = s->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        std::string key = s->colText(0);
        if (!likePrefix(key, prefix)) {
          from = nextVariant(key, prefix);
          break;
        }
        if (s->colInt(1) != 0) continue;  // delete marker
        out.push_back(ObjectInfo{std::move(key), s->colInt(2), s->colText(3), s->colText(4), s->colInt(5),
                                 s->colText(6)});
        if (out.size() >= limit) break;
      }
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<ObjectInfo>> Store::ListObjectsFrom(std::string_view bucketID, std::string_view from,
                                                       bool inclusive, const std::optional<std::string>& before,
                                                       std::size_t limit) {
#define KIVO_LIST_FROM(cmp, bound)                                                                   \
  "SELECT c.key, v.size, v.etag, v.content_type, v.created_wall, v.version_id FROM current c "       \
  "CROSS JOIN versions v ON v.bucket = c.bucket AND v.key = c.key AND v.version_id = c.version_id " \
  "WHERE c.bucket = ?1 AND v.deleted = 0 AND c.key " cmp " ?2" bound " ORDER BY c.key LIMIT ?3"
  // Statements are cached by their text's address: one constant per form.
  static constexpr const char* kForms[2][2] = {
      {KIVO_LIST_FROM(">", ""), KIVO_LIST_FROM(">", " AND c.key < ?4")},
      {KIVO_LIST_FROM(">=", ""), KIVO_LIST_FROM(">=", " AND c.key < ?4")},
  };
#undef KIVO_LIST_FROM
  const char* sql = kForms[inclusive ? 1 : 0][before ? 1 : 0];
  std::vector<ObjectInfo> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(sql);
    if (!s) return fail(s.error());
    s->bind(1, bucketID).bind(2, from).bind(3, static_cast<std::int64_t>(limit));
    if (before) s->bind(4, *before);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out.push_back(ObjectInfo{s->colText(0), s->colInt(1), s->colText(2), s->colText(3), s->colInt(4), s->colText(5)});
    }
    return ok();
  });
  if (!st) return failWrap("store: list objects", st.error());
  return out;
}

Result<std::vector<SearchResult>> Store::SearchObjects(std::string_view query, int maxKeys) {
  std::vector<SearchResult> out;
  if (trimSpace(query).empty()) return out;
  const int limit = maxKeys > 0 ? maxKeys : 500;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(
        "SELECT c.bucket, b.name, c.key, v.size, v.etag, v.content_type, v.created_wall, v.version_id "
        "FROM current c "
        "CROSS JOIN versions v ON v.bucket = c.bucket AND v.key = c.key AND v.version_id = c.version_id "
        "JOIN buckets b ON b.bucket_id = c.bucket AND b.deleted = 0 "
        "WHERE icontains(c.key, ?1) AND v.deleted = 0 "
        "ORDER BY b.name, c.key LIMIT ?2");
    if (!s) return fail(s.error());
    s->bind(1, query).bind(2, limit);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      out.push_back(SearchResult{s->colText(0), s->colText(1), s->colText(2), s->colInt(3), s->colText(4),
                                 s->colText(5), s->colInt(6), s->colText(7)});
    }
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace kivo::store
