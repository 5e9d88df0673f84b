// Paged object listing for ListObjectsV2 and ListObjects (v1): max-keys, start-after,
// markers and continuation tokens, and delimiter roll-up into common prefixes.
//
// The page is built from an ObjectPager, which reads the bucket's objects in key order
// from a start position with a limit, so a page costs a few bounded index reads however
// large the bucket is. Keys compare byte-wise, the store's order.
//
// Thread-safety: pure functions; the pager is called on the calling thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "s3/xml.hpp"

namespace kivo::s3 {

inline constexpr int kMaxListKeys = 1000;

// Reads at most `limit` live objects of one bucket whose key begins with `prefix`, in
// byte order of key, starting at `from` (the key itself included when `inclusive`).
// Fewer than `limit` results mean the end of the listing. Returning extra keys outside
// the prefix is allowed (they are filtered); missing keys are not.
using ObjectPager = std::function<Result<std::vector<ObjectEntry>>(
    std::string_view prefix, std::string_view from, bool inclusive, std::size_t limit)>;

struct ListQuery {
  std::string prefix;
  std::string delimiter;
  std::string after;  // list only entries (keys or common prefixes) greater than this
  int maxKeys = kMaxListKeys;
};

struct ListPage {
  std::vector<ObjectEntry> contents;
  std::vector<std::string> commonPrefixes;
  bool truncated = false;
  std::string last;  // the greatest entry returned (key or common prefix): the next page's `after`
};

// One page: keys and common prefixes together, in order, at most maxKeys of them
// (1..1000). A common prefix counts once, however many keys it rolls up.
Result<ListPage> ListPaged(const ListQuery& q, const ObjectPager& pager);

// The max-keys query value: absent, empty or 0 gives 1000; values above 1000 are
// lowered to 1000; anything that is not a non-negative decimal integer gives nullopt.
std::optional<int> ParseMaxKeys(std::optional<std::string_view> value);

// Continuation tokens are opaque to clients: the base64url text of the last entry.
std::string EncodeContinuationToken(std::string_view last);
std::optional<std::string> DecodeContinuationToken(std::string_view token);

// The smallest byte string greater than every string that begins with `prefix`;
// nullopt when none exists (empty prefix or all bytes 0xFF).
std::optional<std::string> PrefixSuccessor(std::string_view prefix);

}  // namespace kivo::s3
