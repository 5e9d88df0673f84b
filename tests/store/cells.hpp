// The plain definitions of the version id summaries, computed from the rows with no
// help from the store's cells: what the stored cells, range summaries and digests must
// equal.
#pragma once

#include <map>
#include <set>
#include <tuple>

#include "fixture.hpp"

namespace kivo::store::testing {

// The first 8 bytes of SHA-256(id), big-endian.
inline std::uint64_t plainFingerprint(std::string_view id) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(id.data(), id.size(), md, &len, EVP_sha256(), nullptr);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
  return v;
}

// bucket, prefix length, prefix -> (count, fingerprint sum as SQLite keeps it).
using CellMap = std::map<std::tuple<std::string, std::int64_t, std::string>, std::pair<std::int64_t, std::int64_t>>;

inline CellMap storedCells(Store& s) {
  CellMap out;
  auto st = Internals(s).withConn([&](sqlite::Conn& c) -> Status {
    auto q = c.prepare("SELECT bucket, len, prefix, n, fp FROM version_cells");
    if (!q) return fail(q.error());
    while (q->step().value_or(false)) out[{q->colText(0), q->colInt(1), q->colText(2)}] = {q->colInt(3), q->colInt(4)};
    return ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// Every id of every bucket summed up per prefix of 2, 4, 6, 8 and 10 characters.
inline CellMap scannedCells(Store& s) {
  CellMap out;
  auto st = Internals(s).withConn([&](sqlite::Conn& c) -> Status {
    auto q = c.prepare("SELECT bucket, version_id FROM versions");
    if (!q) return fail(q.error());
    while (q->step().value_or(false)) {
      const std::string id = q->colText(1);
      for (std::int64_t len : {2, 4, 6, 8, 10}) {
        auto& [n, fp] = out[{q->colText(0), len, id.substr(0, static_cast<std::size_t>(len))}];
        ++n;
        fp = static_cast<std::int64_t>(static_cast<std::uint64_t>(fp) + plainFingerprint(id));
      }
    }
    return ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

}  // namespace kivo::store::testing
