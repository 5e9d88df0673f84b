// Runs of a bucket's version ids in text order, summed up so that two stores can find
// where their version sets differ without listing them.
//
// The fingerprint of a run is the sum, modulo 2^64, of the id fingerprints (the first 8
// bytes of SHA-256(version id) read as a big-endian number; fingerprint.hpp) over every
// id in the run, written as 16 hex digits. A sum does not depend on the order the ids
// are read in, and the fingerprints of two neighbouring runs add up to that of the run
// they make together; with the count next to it, two runs that hold different ids agree
// only by a 2^-64 chance (peers are paired and authenticated: nobody crafts ids against
// it).
//
// Reading every id of a run costs a row and a hash each: about a second for a bucket of
// a million versions, at every level of a peer's drill. So the sums are kept per id
// prefix (the version_cells table, maintained by triggers in every transaction that
// adds or removes a version row): a cell is every id of the bucket that begins with
// one prefix of 2, 4, 6, 8 or 10 characters. A run [lo, hi) is covered by the coarsest
// cells that lie wholly inside it; only where a bound falls inside a cell is the next
// level read, under that cell alone, and only inside a finest cell that a bound cuts
// are ids read one by one. Ids begin with their time in milliseconds (12 hex digits),
// so a finest cell spans 256 ms: a bulk import writing 20,000 ids a second puts about
// 5,000 in one, which bounds what an edge costs; each level below a cell has at most
// 256 cells (hex digits), so summing any run reads at most a few thousand cell rows
// (in practice a few dozen) and two finest cells.
//
// SplitRange cuts at cell boundaries where the cells are small enough, so parts are of
// about equal count, not exactly equal. A cell holding more than one part's share is
// opened into its cells one level down (a few rows) until none does. A finest cell is
// opened into its ids (a row and a hash each) only when it holds more than four parts'
// shares: a run of a dozen crowded cells is then cut at their boundaries instead of
// read whole, at the price of parts of up to five shares, and the drill opens the one
// cell that differs at the next level, where it is most of the run. Where it cuts, the
// bound is the shortest prefix of what follows the cut that still sorts after what
// precedes it: the same cut, in fewer bytes.
#include <algorithm>
#include <array>
#include <cstdint>

#include "store/fingerprint.hpp"
#include "store/internal.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace kivo::store {

namespace {

struct Sum {
  std::int64_t n = 0;
  std::uint64_t fp = 0;
  void add(const Sum& o) {
    n += o.n;
    fp += o.fp;
  }
};

// A piece of a run, in id order: a whole cell (level: its index in kCellLevels, key:
// its prefix) or one id (level -1, key: the id).
struct Piece {
  std::string key;
  int level = -1;
  Sum sum;
};

// The least string above every string that begins with p; empty when there is none
// (p empty or all 0xff).
std::string pastPrefix(std::string p) {
  while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xff) p.pop_back();
  if (!p.empty()) p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
  return p;
}

// The shortest prefix of `next` that sorts after `prev` (prev < next) and after every
// string that begins with prev when prev is a cell's prefix (next does not begin with it).
std::string cutBetween(std::string_view prev, std::string_view next) {
  std::size_t i = 0;
  while (i < prev.size() && i < next.size() && prev[i] == next[i]) ++i;
  return std::string(next.substr(0, std::min(next.size(), i + 1)));
}

// Statements. Literals: the connection caches statements by the address of their text.
constexpr const char* kCellsFrom =
    "SELECT prefix, n, fp FROM version_cells WHERE bucket = ?1 AND len = ?2 AND prefix >= ?3 ORDER BY prefix";
constexpr const char* kIDsBounded =
    "SELECT version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND version_id < ?3 ORDER BY version_id";
constexpr const char* kIDsOpen =
    "SELECT version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 ORDER BY version_id";
// ?3 is bound also for the open form, so that ?4 stays the limit.
constexpr const char* kRefsBounded =
    "SELECT key, version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND version_id < ?3 "
    "ORDER BY version_id LIMIT ?4";
constexpr const char* kRefsOpen =
    "SELECT key, version_id FROM versions WHERE bucket = ?1 AND version_id >= ?2 AND ?3 = ?3 "
    "ORDER BY version_id LIMIT ?4";

// The cells and ids of one bucket, read on one connection.
class Cells {
 public:
  Cells(sqlite::Conn& c, std::string_view bucket) : c_(c), bucket_(bucket) {}

  // Appends the pieces that cover the part of [lo, hi) (hi empty: no upper end) inside
  // the cell `parent` (every id when parent is empty), reading the cells of level li.
  Status cover(const std::string& parent, std::size_t li, std::string_view lo, std::string_view hi,
               std::vector<Piece>& out) {
    const auto len = static_cast<std::size_t>(kCellLevels[li]);
    const std::string loCell(lo.substr(0, len));
    const bool hiCuts = !hi.empty() && hi.size() > len;
    const std::string hiCell(hi.substr(0, len));
    // A cell whose prefix sorts below lo's first len characters lies wholly below lo,
    // and one above them wholly above it (the same for hi); only the cell equal to a
    // bound's first len characters, when the bound is longer, holds ids on both sides.
    std::vector<Piece> cells;
    if (auto st = readCells(static_cast<int>(li), std::max(parent, loCell), parent, cells); !st) return st;
    for (auto& cell : cells) {
      if (!hi.empty() && (hiCuts ? cell.key > hiCell : cell.key >= hi)) break;
      const bool cut = (lo.size() > len && cell.key == loCell) || (hiCuts && cell.key == hiCell);
      if (!cut) {
        out.push_back(std::move(cell));
      } else if (li + 1 < kCellLevels.size()) {
        if (auto st = cover(cell.key, li + 1, lo, hi, out); !st) return st;
      } else {
        const std::string past = pastPrefix(cell.key);
        const std::string from = std::max(cell.key, std::string(lo));
        const std::string to = (hiCuts && cell.key == hiCell) || past.empty() ? std::string(hi) : past;
        if (auto st = readIDs(from, to, out); !st) return st;
      }
    }
    return ok();
  }

  // Appends what a whole cell holds one level down: its cells, or its ids.
  Status open(const Piece& cell, std::vector<Piece>& out) {
    const auto next = static_cast<std::size_t>(cell.level) + 1;
    if (next < kCellLevels.size()) return readCells(static_cast<int>(next), cell.key, cell.key, out);
    return readIDs(cell.key, pastPrefix(cell.key), out);
  }

 private:
  // The cells of level li from `from` on that begin with `within`, in order.
  Status readCells(int li, const std::string& from, const std::string& within, std::vector<Piece>& out) {
    auto s = c_.prepare(kCellsFrom);
    if (!s) return fail(s.error());
    s->args(bucket_, static_cast<std::int64_t>(kCellLevels[static_cast<std::size_t>(li)]), from);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      std::string prefix = s->colText(0);
      if (!prefix.starts_with(within)) return ok();
      out.push_back(Piece{std::move(prefix), li, Sum{s->colInt(1), fingerprintFromSQL(s->colInt(2))}});
    }
  }

  // The ids in [from, to) (to empty: no upper end), one piece each.
  Status readIDs(const std::string& from, const std::string& to, std::vector<Piece>& out) {
    auto s = c_.prepare(to.empty() ? kIDsOpen : kIDsBounded);
    if (!s) return fail(s.error());
    if (to.empty()) s->args(bucket_, from);
    else s->args(bucket_, from, to);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) return ok();
      std::string id = s->colText(0);
      const Sum one{1, idFingerprint(id)};
      out.push_back(Piece{std::move(id), -1, one});
    }
  }

  sqlite::Conn& c_;
  std::string_view bucket_;
};

RangeSummary summary(std::string lo, std::string hi, const Sum& s) {
  return RangeSummary{std::move(lo), std::move(hi), s.n, fingerprintHex(s.fp)};
}

}  // namespace

Status recountVersionCellsTx(Tx& tx) {
  if (auto e = tx.conn.exec("DELETE FROM version_cells"); !e) return e;
  // One pass over the ids in (bucket, id) order: the ids of a cell are contiguous at
  // every level, so a level's open cell is written out when the next id leaves it.
  auto all = tx.conn.prepare("SELECT bucket, version_id FROM versions ORDER BY bucket, version_id");
  if (!all) return fail(all.error());
  struct Open {
    std::string prefix;
    Sum sum;
  };
  std::array<Open, kCellLevels.size()> open{};
  std::string bucket;
  auto flush = [&](std::size_t li) -> Status {
    Open& o = open[li];
    if (o.sum.n == 0) return ok();
    auto ins = tx.conn.prepare("INSERT INTO version_cells(bucket, len, prefix, n, fp) VALUES(?, ?, ?, ?, ?)");
    if (!ins) return fail(ins.error());
    auto st = ins->args(bucket, static_cast<std::int64_t>(kCellLevels[li]), o.prefix, o.sum.n,
                        fingerprintToSQL(o.sum.fp))
                  .exec();
    o = Open{};
    return st;
  };
  for (;;) {
    auto row = all->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string b = all->colText(0);
    const std::string id = all->colText(1);
    const Sum one{1, idFingerprint(id)};
    if (b != bucket) {
      for (std::size_t li = 0; li < open.size(); ++li)
        if (auto st = flush(li); !st) return st;
      bucket = std::move(b);
    }
    for (std::size_t li = 0; li < kCellLevels.size(); ++li) {
      const std::string_view prefix = std::string_view(id).substr(0, static_cast<std::size_t>(kCellLevels[li]));
      if (open[li].sum.n > 0 && open[li].prefix != prefix)
        if (auto st = flush(li); !st) return st;
      if (open[li].sum.n == 0) open[li].prefix = std::string(prefix);
      open[li].sum.add(one);
    }
  }
  for (std::size_t li = 0; li < open.size(); ++li)
    if (auto st = flush(li); !st) return st;
  // Every bucket with versions gets its change count, so the digests are computed at
  // open for these buckets too.
  return tx.conn.exec(
      "INSERT OR IGNORE INTO version_changes(bucket, gen) SELECT bucket, 0 FROM version_cells WHERE len = 2 "
      "GROUP BY bucket");
}

Result<RangeSummary> Store::SummarizeRange(std::string_view bucket, std::string_view lo, std::string_view hi) {
  Sum total;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    std::vector<Piece> pieces;
    if (auto e = Cells(c, bucket).cover("", 0, lo, hi, pieces); !e) return e;
    for (const auto& p : pieces) total.add(p.sum);
    return ok();
  });
  if (!st) return fail(st.error());
  return summary(std::string(lo), std::string(hi), total);
}

Result<std::vector<RangeSummary>> Store::SplitRange(std::string_view bucket, std::string_view lo,
                                                    std::string_view hi, std::size_t parts) {
  std::vector<RangeSummary> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    Cells cells(c, bucket);
    std::vector<Piece> pieces;
    if (auto e = cells.cover("", 0, lo, hi, pieces); !e) return e;
    Sum all;
    for (const auto& p : pieces) all.add(p.sum);
    const auto total = static_cast<std::size_t>(all.n);
    const std::size_t each = parts == 0 ? total + 1 : std::max<std::size_t>(1, (total + parts - 1) / parts);
    // Open every cell that holds more than one part's share (a finest cell: four),
    // until none does.
    constexpr int kFinest = static_cast<int>(kCellLevels.size()) - 1;
    for (bool opened = true; opened;) {
      opened = false;
      std::vector<Piece> finer;
      finer.reserve(pieces.size());
      for (auto& p : pieces) {
        if (p.level < 0 || static_cast<std::size_t>(p.sum.n) <= (p.level == kFinest ? 4 * each : each)) {
          finer.push_back(std::move(p));
          continue;
        }
        if (auto e = cells.open(p, finer); !e) return e;
        opened = true;
      }
      pieces = std::move(finer);
    }
    // A part closes once the ids before it reach the next multiple of `each`, where the
    // next piece begins, so the parts meet without a gap whatever ids the peer holds
    // between them, and there are at most `parts` of them.
    Sum part;
    std::size_t seen = 0, target = each;
    std::string start(lo);
    const std::string* prev = nullptr;
    for (const auto& p : pieces) {
      if (part.n > 0 && seen >= target) {
        std::string cut = cutBetween(*prev, p.key);
        out.push_back(summary(std::move(start), cut, part));
        start = std::move(cut);
        part = Sum{};
        while (target <= seen) target += each;
      }
      part.add(p.sum);
      seen += static_cast<std::size_t>(p.sum.n);
      prev = &p.key;
    }
    out.push_back(summary(std::move(start), std::string(hi), part));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<VersionRef>> Store::ListRange(std::string_view bucket, std::string_view lo, std::string_view hi,
                                                 std::size_t limit) {
  std::vector<VersionRef> out;
  auto st = withConn([&](sqlite::Conn& c) -> Status {
    auto s = c.prepare(hi.empty() ? kRefsOpen : kRefsBounded);
    if (!s) return fail(s.error());
    const auto lim = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
    s->args(bucket, lo, hi, lim);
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

}  // namespace kivo::store
