#include "s3/listing.hpp"

#include <algorithm>
#include <charconv>

namespace kivo::s3 {

std::optional<std::string> PrefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    if (c != 0xFF) {
      s.back() = static_cast<char>(c + 1);
      return s;
    }
    s.pop_back();
  }
  return std::nullopt;
}

Result<ListPage> ListPaged(const ListQuery& q, const ObjectPager& pager) {
  const std::size_t maxKeys = static_cast<std::size_t>(std::clamp(q.maxKeys, 0, kMaxListKeys));
  ListPage page;
  // max-keys=0 asks for nothing: S3 answers an empty page that is not truncated (there
  // is no next page to ask for), and clients stop there.
  if (maxKeys == 0) return page;

  // Start position: after the cursor, but never before the prefix.
  std::string from;
  bool inclusive;
  if (q.after < q.prefix) {
    from = q.prefix;
    inclusive = true;
  } else {
    from = q.after;
    inclusive = false;
  }

  auto count = [&] { return page.contents.size() + page.commonPrefixes.size(); };
  // Without a delimiter one extra key tells whether the listing is truncated; with one,
  // roll-ups consume keys, so read full batches.
  const std::size_t batch = q.delimiter.empty() ? maxKeys + 1 : static_cast<std::size_t>(kMaxListKeys);

  while (true) {
    auto rows = pager(q.prefix, from, inclusive, batch);
    if (!rows) return std::unexpected(rows.error());
    std::optional<std::string> skipPrefix;  // the common prefix whose keys are being skipped
    for (auto& obj : *rows) {
      std::string_view key = obj.key;
      if (!inclusive ? key <= from : key < from) continue;  // defensive: the pager overshot backwards
      if (!key.starts_with(q.prefix)) {
        if (key < q.prefix) continue;
        return page;  // byte order: nothing further can carry the prefix
      }
      if (skipPrefix && key.starts_with(*skipPrefix)) continue;
      skipPrefix.reset();
      if (!q.delimiter.empty()) {
        auto pos = key.find(q.delimiter, q.prefix.size());
        if (pos != std::string_view::npos) {
          std::string cp(key.substr(0, pos + q.delimiter.size()));
          skipPrefix = cp;
          if (cp <= q.after) continue;  // returned on an earlier page
          if (count() == maxKeys) {
            page.truncated = true;
            return page;
          }
          page.commonPrefixes.push_back(cp);
          page.last = std::move(cp);
          continue;
        }
      }
      if (count() == maxKeys) {
        page.truncated = true;
        return page;
      }
      page.last = obj.key;
      page.contents.push_back(std::move(obj));
    }
    if (rows->size() < batch) return page;
    // Next batch: past the last key read, or past every key of the prefix being skipped.
    if (skipPrefix) {
      auto next = PrefixSuccessor(*skipPrefix);
      if (!next) return page;
      from = std::move(*next);
      inclusive = true;
    } else {
      from = rows->back().key;
      inclusive = false;
    }
  }
}

std::optional<int> ParseMaxKeys(std::optional<std::string_view> value) {
  if (!value || value->empty()) return kMaxListKeys;
  std::string_view s = *value;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-') return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Any run of digits is valid; long ones are simply large.
  auto firstNonZero = s.find_first_not_of('0');
  // 0 asks for no entries (clients use it to test for any); S3 answers it so.
  if (firstNonZero == std::string_view::npos) return 0;
  s.remove_prefix(firstNonZero);
  if (s.size() > 4) return kMaxListKeys;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return std::min(v, kMaxListKeys);
}

namespace {
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string EncodeContinuationToken(std::string_view last) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : last) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64Url[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kB64Url[(acc << (6 - bits)) & 63];
  return out;
}

std::optional<std::string> DecodeContinuationToken(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : token) {
    const char* p = std::find(kB64Url, kB64Url + 64, c);
    if (p == kB64Url + 64) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero padding of the last character, and fewer than one byte.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace kivo::s3
