// Reconciliation by id ranges between real stores: every shape of difference ends with
// equal version sets, delete markers, current versions and conflicts; the cost follows
// the difference; a node that only drills by shard converges with one that drills by
// range, both ways, without ever receiving a range frame; and small contents travel
// inside the answers to wants.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/bytes.hpp"
#include "pipe_fixture.hpp"
#include "replication/convert.hpp"

namespace kivo::replication {
namespace {

using namespace pipes;

// Versions made once on a store of their own, in id order (puts of 97 keys, every ninth
// operation a delete marker), then copied into the stores under test as a peer's would
// be, so each test chooses which store holds which.
struct Source {
  explicit Source(int n) {
    for (int i = 0; i < n; ++i) {
      if (i % 9 == 8) {
        versions.push_back(node.st->DeleteObject("bk", "key-" + std::to_string((i - 1) % 97)).value());
        continue;
      }
      std::string data = "content " + std::to_string(i);
      versions.push_back(node.put("key-" + std::to_string(i % 97), data));
      contents[versions.back().VersionID] = data;
    }
  }
  void copyInto(Node& to, const std::function<bool(int)>& holds) {
    for (int i = 0; i < static_cast<int>(versions.size()); ++i) {
      if (!holds(i)) continue;
      const auto& v = versions[static_cast<std::size_t>(i)];
      if (v.Deleted) {
        ASSERT_TRUE(to.st->ApplyRemoteVersion(v, nullptr));
      } else {
        auto r = store::readerFromString(contents.at(v.VersionID));
        ASSERT_TRUE(to.st->ApplyRemoteVersion(v, &r));
      }
    }
  }
  Node node{"node-src"};
  std::vector<store::Version> versions;
  std::map<std::string, std::string> contents;
};

Source& source() {
  static Source s(300);
  return s;
}

std::int64_t versionCount(Node& n) {
  std::int64_t total = 0;
  auto digests = n.st->VersionDigest("bk");
  if (!digests) return -1;
  for (const auto& s : *digests) total += s.Count;
  return total;
}

bool sameVersions(Node& a, Node& b) {
  auto x = a.st->VersionDigest("bk"), y = b.st->VersionDigest("bk");
  if (!x || !y || x->size() != y->size()) return false;
  for (std::size_t i = 0; i < x->size(); ++i)
    if ((*x)[i].Digest != (*y)[i].Digest) return false;
  return true;
}

// Current versions of every key, and the conflicts with their siblings, as one text.
std::string state(Node& n) {
  std::string out;
  for (int k = 0; k < 97; ++k) {
    auto cur = n.st->GetCurrent("bk", "key-" + std::to_string(k));
    out += cur ? cur->VersionID : std::string("-");
    out += ' ';
  }
  auto conflicts = n.st->ListConflicts();
  if (!conflicts) return "<conflicts unreadable>";
  for (const auto& c : *conflicts) {
    out += "\n" + c.Key + ":";
    std::set<std::string> ids;
    for (const auto& s : c.Siblings) ids.insert(s.VersionID);
    for (const auto& id : ids) out += " " + id;
  }
  return out;
}

// Frame types seen on one direction of a link, and the bytes of each.
struct Watch {
  Tap tap() {
    return [this](wire::Bytes& f) {
      if (auto d = open(f)) {
        std::lock_guard lk(mu);
        ++types[d->type];
        bytes += f.size();
        if (d->type == wire::TypeVersionMeta) {
          if (auto m = wire::parseVersionMeta(d->payload); m && !m->data.empty()) ++inlined;
        }
        if (d->type == wire::TypeVersionBatch) {
          if (auto b = unpackVersions(d->payload))
            for (const auto& m : b->versions) inlined += m.data.empty() ? 0 : 1;
        }
      }
      return true;
    };
  }
  int count(wire::Type t) {
    std::lock_guard lk(mu);
    return types[t];
  }
  std::uint64_t total() {
    std::lock_guard lk(mu);
    return bytes;
  }
  int inlineCount() {
    std::lock_guard lk(mu);
    return inlined;
  }
  std::mutex mu;
  std::map<wire::Type, int> types;
  std::uint64_t bytes = 0;
  int inlined = 0;  // version records that carried their content
};

struct Shape {
  const char* name;
  std::function<bool(int)> onA, onB;
};

TEST(Reconcile, EveryShapeOfDifferenceEndsEqual) {
  auto& src = source();
  const int n = static_cast<int>(src.versions.size());
  const std::vector<Shape> shapes = {
      {"equal", [](int) { return true; }, [](int) { return true; }},
      {"full vs empty", [](int) { return true; }, [](int) { return false; }},
      {"empty vs full", [](int) { return false; }, [](int) { return true; }},
      {"disjoint, interleaved", [](int i) { return i % 2 == 0; }, [](int i) { return i % 2 == 1; }},
      {"one extra at each end", [](int) { return true; }, [n](int i) { return i != 0 && i != n - 1; }},
      {"scattered both ways", [](int i) { return i % 53 != 5; }, [](int i) { return i % 41 != 7; }},
      {"all different: halves", [n](int i) { return i < n / 2; }, [n](int i) { return i >= n / 2; }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Node a("node-a"), b("node-b");
    src.copyInto(a, shape.onA);
    src.copyInto(b, shape.onB);
    // Written apart on both: a conflict once they meet (not for "equal", which must
    // stay equal).
    const bool equal = std::string(shape.name) == "equal";
    if (!equal) {
      a.put("key-3", "written on a");
      b.put("key-3", "written on b");
    }
    Watch ab, ba;
    Link link(a, b, ab.tap(), ba.tap());
    std::int64_t expected = equal ? 0 : 2;
    for (int i = 0; i < n; ++i) expected += shape.onA(i) || shape.onB(i) ? 1 : 0;
    ASSERT_TRUE(eventually([&] { return versionCount(a) == expected && versionCount(b) == expected; }))
        << versionCount(a) << " " << versionCount(b);
    EXPECT_TRUE(sameVersions(a, b));
    EXPECT_EQ(state(a), state(b));
    if (!equal) {
      EXPECT_EQ(a.st->ListConflicts()->size(), 1u);
    }
    // Drilled by range only; equal nodes exchange digests and nothing more.
    EXPECT_EQ(ab.count(wire::TypeDigestDrill) + ba.count(wire::TypeDigestDrill), 0);
    if (equal) {
      EXPECT_EQ(ab.count(wire::TypeRangeDrill) + ba.count(wire::TypeRangeDrill), 0);
      EXPECT_EQ(ab.count(wire::TypeVersionWant) + ba.count(wire::TypeVersionWant), 0);
    } else {
      EXPECT_GT(ab.count(wire::TypeRangeDrill) + ba.count(wire::TypeRangeDrill), 0);
    }
  }
}

// One version missing out of many costs a few frames of summaries and one short list,
// not a list of the bucket.
TEST(Reconcile, OneMissingVersionCostsLittle) {
  auto& src = source();
  const int n = static_cast<int>(src.versions.size());
  Node a("node-a"), b("node-b");
  src.copyInto(a, [](int) { return true; });
  src.copyInto(b, [n](int i) { return i != n / 3; });
  Watch ab, ba;
  Link link(a, b, ab.tap(), ba.tap());
  ASSERT_TRUE(eventually([&] { return b.has(src.versions[static_cast<std::size_t>(n / 3)]); }));
  ASSERT_TRUE(eventually([&] { return sameVersions(a, b); }));
  // Both rounds are over when the counters stop moving and each side's count of what
  // it sent matches what the other received and what crossed the link.
  auto counts = [&] {
    auto x = a.rep->Traffic(), y = b.rep->Traffic();
    if (x.size() != 1 || y.size() != 1) return std::vector<std::uint64_t>{};
    return std::vector<std::uint64_t>{x[0].bytesSent, x[0].bytesReceived, y[0].bytesSent, y[0].bytesReceived,
                                      ab.total(), ba.total()};
  };
  ASSERT_TRUE(eventually([&] {
    auto before = counts();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto c = counts();
    return !c.empty() && c == before && c[0] == c[3] && c[2] == c[1] && c[0] == c[4] && c[2] == c[5];
  }));
  EXPECT_EQ(a.rep->Traffic()[0].node, "node-b");
  // Listing the bucket takes n refs of 70 bytes each; the rounds take a fraction of it.
  const std::size_t listing = static_cast<std::size_t>(n) * 70;
  EXPECT_LT(ab.total(), listing / 3);
  EXPECT_LT(ba.total(), listing / 3);
}

// A node that drills only by shard and one that drills by range converge both ways,
// and the first never receives a frame type it does not know.
TEST(Reconcile, ShardOnlyAndRangeNodesConvergeEitherWay) {
  auto& src = source();
  const int n = static_cast<int>(src.versions.size());
  for (bool oldIsA : {true, false}) {
    SCOPED_TRACE(oldIsA ? "shard-only node first" : "shard-only node second");
    Options shardOnly;
    shardOnly.rangeReconcile = false;
    shardOnly.inlineMax = 0;
    Node a("node-a", oldIsA ? shardOnly : Options{}), b("node-b", oldIsA ? Options{} : shardOnly);
    // Each misses some; both hold every one below 438, the first i with i % 29 == 3 and
    // i % 31 == 4.
    src.copyInto(a, [](int i) { return i % 29 != 3; });
    src.copyInto(b, [](int i) { return i % 31 != 4; });
    a.put("key-5", "written on a");
    b.put("key-5", "written on b");
    Watch ab, ba;
    Link link(a, b, ab.tap(), ba.tap());
    ASSERT_TRUE(eventually([&] { return versionCount(a) == n + 2 && versionCount(b) == n + 2; }));
    EXPECT_TRUE(sameVersions(a, b));
    EXPECT_EQ(state(a), state(b));
    Watch& toOld = oldIsA ? ba : ab;
    Watch& toNew = oldIsA ? ab : ba;
    EXPECT_EQ(toOld.count(wire::TypeRangeDrill) + toOld.count(wire::TypeRangeParts), 0);
    EXPECT_EQ(toNew.count(wire::TypeRangeDrill) + toNew.count(wire::TypeRangeParts), 0);
    EXPECT_GT(toOld.count(wire::TypeDigestDrill) + toNew.count(wire::TypeDigestDrill), 0);
    // Contents go by blob request both ways, records one to a frame: the old node neither
    // offers nor answers inline.
    EXPECT_EQ(toOld.inlineCount() + toNew.inlineCount(), 0);
    EXPECT_EQ(toOld.count(wire::TypeVersionBatch) + toNew.count(wire::TypeVersionBatch), 0);
    EXPECT_GT(toOld.count(wire::TypeBlobRequest), 0);
    EXPECT_GT(toNew.count(wire::TypeBlobRequest), 0);
  }
}

// A node catching up gets small contents inside the answers to its wants, and only a
// large one by blob request. Inline content that does not match its record is refused;
// one that cannot be decoded is fetched as a blob instead.
TEST(Reconcile, SmallContentsComeInsideTheAnswers) {
  auto& src = source();
  const int n = static_cast<int>(src.versions.size());
  int contents = 0;
  for (const auto& v : src.versions) contents += v.Deleted ? 0 : 1;
  Node a("node-a"), b("node-b"), elsewhere("node-c");
  src.copyInto(a, [](int) { return true; });
  const std::string large(static_cast<std::size_t>(kInlineMax) + 1, 'x');
  auto big = a.put("big", large);
  // Versions b is told of directly, from a, with broken inline content.
  auto forged = elsewhere.put("forged", "the real content");
  auto undecodable = elsewhere.put("undecodable", "held by a");
  auto r = store::readerFromString("held by a");
  ASSERT_TRUE(a.st->ApplyRemoteVersion(undecodable, &r));
  auto offer = [&](const store::Version& v, const std::string& data) {
    auto meta = toMeta(v);
    meta.data = data;
    b.rep->OnPeerFrame("node-a", wire::Encode(kSecret, wire::TypeVersionMeta, wire::toJSON(meta)));
  };
  Watch ab, ba;
  {
    Link link(a, b, ab.tap(), ba.tap());
    ASSERT_TRUE(eventually([&] { return versionCount(b) == n + 2; }));
    EXPECT_TRUE(sameVersions(a, b));
    EXPECT_EQ(b.bytes(big), large);
    EXPECT_EQ(b.bytes(src.versions[1]), src.contents.at(src.versions[1].VersionID));
    EXPECT_EQ(ab.inlineCount(), contents + 1);  // the source's contents and "undecodable"
    EXPECT_EQ(ba.count(wire::TypeBlobRequest), 1);
    // Packed many to a frame.
    EXPECT_GT(ab.count(wire::TypeVersionBatch), 0);
    EXPECT_LT(ab.count(wire::TypeVersionBatch), n / 4);
    EXPECT_EQ(ab.count(wire::TypeVersionMeta), 0);

    offer(forged, bytes::base64Encode("not the real content"));
    auto gone = elsewhere.put("undecodable", "newer");  // a version of that key b lacks
    auto newer = store::readerFromString("newer");
    ASSERT_TRUE(a.st->ApplyRemoteVersion(gone, &newer));
    offer(gone, "%%%%");
    ASSERT_TRUE(eventually([&] { return b.has(gone); }));
    EXPECT_EQ(b.bytes(gone), "newer");
    EXPECT_EQ(ba.count(wire::TypeBlobRequest), 2);
    EXPECT_FALSE(b.has(forged));
  }
  EXPECT_EQ(b.tmpFiles(), 0u);
}

// Range frames from a peer are checked before anything is read or asked for: a broken
// one is dropped whole, and a good one is answered.
TEST(Reconcile, BrokenRangeFramesAreDropped) {
  auto& src = source();
  Node a("node-a"), b("node-b");
  src.copyInto(a, [](int i) { return i < 40; });
  // A version neither node holds: a list naming it is answered with a want.
  const auto& absent = src.versions[100];
  const std::string ref = R"({"key":")" + absent.Key + R"(","version_id":")" + absent.VersionID + R"("})";
  struct Case {
    const char* name;
    wire::Type type;
    std::string body;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"drill, reversed run", wire::TypeRangeDrill, R"({"bucket":"bk","ranges":[{"lo":"9","hi":"1"}]})", false},
      {"drill, long bound", wire::TypeRangeDrill,
       R"({"bucket":"bk","ranges":[{"lo":")" + std::string(65, '0') + R"(","hi":""}]})", false},
      {"drill, no bucket", wire::TypeRangeDrill, R"({"ranges":[{"lo":"","hi":""}]})", false},
      {"drill, good", wire::TypeRangeDrill, R"({"bucket":"bk","ranges":[{"lo":"","hi":""}]})", true},
      {"parts, ref outside its run", wire::TypeRangeParts,
       R"({"bucket":"bk","parts":[{"lo":"f","hi":"","count":1,"refs":[)" + ref + "]}]}", false},
      {"parts, bad id", wire::TypeRangeParts,
       R"({"bucket":"bk","parts":[{"lo":"","hi":"","count":1,"refs":[{"key":"k","version_id":"../x"}]}]})", false},
      {"parts, negative count", wire::TypeRangeParts,
       R"({"bucket":"bk","parts":[{"lo":"","hi":"","count":-1,"fp":"00"}]})", false},
      {"parts, good", wire::TypeRangeParts,
       R"({"bucket":"bk","parts":[{"lo":"","hi":"","count":1,"refs":[)" + ref + "]}]}", true},
  };
  Watch ba;
  Link link(a, b, {}, ba.tap());
  // b holds nothing, so its own round asks a for everything: let it finish first.
  ASSERT_TRUE(eventually([&] { return versionCount(b) == 40; }));
  auto answers = [&] { return ba.count(wire::TypeRangeParts) + ba.count(wire::TypeVersionWant); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = answers(), marks = ba.count(wire::TypeDigestRefs);
    // As if a had sent them; b answers over the link to a. A shard drill after the
    // probe is answered on the same writer, after the probe's own answer.
    b.rep->OnPeerFrame("node-a", wire::Encode(kSecret, c.type, c.body));
    b.rep->OnPeerFrame("node-a", wire::Encode(kSecret, wire::TypeDigestDrill,
                                              std::string(R"({"bucket":"bk","shards":["01"]})")));
    ASSERT_TRUE(eventually([&] { return ba.count(wire::TypeDigestRefs) > marks; }));
    EXPECT_EQ(answers() - before, c.answered ? 1 : 0);
  }
}

}  // namespace
}  // namespace kivo::replication
