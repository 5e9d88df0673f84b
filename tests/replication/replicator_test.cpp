// Replicators over real stores, linked by in-memory peers (pipe_fixture.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "pipe_fixture.hpp"
#include "replication/download.hpp"
#include "replication/replicator.hpp"
#include "store/store.hpp"
#include "wire/bodies.hpp"
#include "wire/frame.hpp"

namespace kivo::replication {
namespace {

using namespace pipes;
namespace fs = std::filesystem;

TEST(Replicator, VersionsDeletesAndBucketsReachThePeer) {
  Node a("node-a"), b("node-b");
  Link link(a, b);
  auto v = a.put("photo.jpg", pattern(40000, 'x'), {{"camera", "x100"}, {":cache-control", "max-age=60"}});
  ASSERT_TRUE(eventually([&] { return b.has(v); }));
  auto got = b.st->GetVersion("bk", "photo.jpg", v.VersionID).value();
  EXPECT_EQ(b.bytes(v), pattern(40000, 'x'));
  EXPECT_EQ(got.ETag, v.ETag);
  EXPECT_EQ(got.HLC, v.HLC);
  EXPECT_EQ(got.Meta, v.Meta);
  EXPECT_EQ(b.st->GetCurrent("bk", "photo.jpg")->VersionID, v.VersionID);

  auto marker = a.st->DeleteObject("bk", "photo.jpg").value();
  ASSERT_TRUE(eventually([&] { return b.has(marker); }));
  EXPECT_FALSE(b.st->GetCurrent("bk", "photo.jpg"));

  ASSERT_TRUE(a.st->CreateBucket("trip-id", "trip"));
  ASSERT_TRUE(a.st->SetBucketMeta("trip-id", "holiday", "Holiday", "plane"));
  ASSERT_TRUE(eventually([&] { return b.st->BucketIDByName("holiday") == "trip-id"; }));
  ASSERT_TRUE(a.st->DeleteBucket("trip-id"));
  ASSERT_TRUE(eventually([&] { return !b.st->BucketIDByName("holiday"); }));
  EXPECT_EQ(b.tmpFiles(), 0u);
}

TEST(Replicator, OffersAreCheckedAndAnsweredOnce) {
  Node a("node-a"), b("node-b");
  std::mutex mu;
  std::vector<wire::VersionAck> acks;
  int blobRequests = 0;
  Link link(a, b);  // after what its taps use: they may still run while it goes
  link.ba->setTap([&](wire::Bytes& f) {
    auto d = open(f);
    std::lock_guard lk(mu);
    if (d && d->type == wire::TypeVersionAck) acks.push_back(*wire::parseVersionAck(d->payload));
    if (d && d->type == wire::TypeBlobRequest) ++blobRequests;
    return true;
  });
  auto v = a.put("k", "shared content");
  ASSERT_TRUE(eventually([&] { return b.has(v); }));

  // Offered again (a repeated announce): answered "have", nothing else.
  a.rep->OnLocalVersion(v);
  // Same content under another key: copied locally, no transfer.
  auto w = a.put("k2", "shared content");
  ASSERT_TRUE(eventually([&] { return b.has(w); }));
  // A peer's version with an upper-case id: refused with the reason.
  auto bad = v;
  bad.Key = "evil";
  bad.VersionID = std::string(32, 'A');
  std::string body = wire::toJSON(wire::VersionMeta{bad.Bucket, bad.Key, bad.VersionID, bad.HLC, "node-a",
                                                    bad.ContentHash, bad.Size, "", "", false, {}, 1, {}, {}});
  b.rep->OnPeerFrame("node-a", wire::Encode(kSecret, wire::TypeVersionAnnounce, body));
  // A frame under another pair's key is dropped.
  b.rep->OnPeerFrame("node-a", wire::Encode(std::string(32, 'f'), wire::TypeVersionAnnounce, body));

  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return acks.size() >= 4;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lk(mu);
  // The anti-entropy round of the new connection may offer v once more (it can list the
  // bucket after v's commit and before b has it): each repeat is answered "have".
  ASSERT_GE(acks.size(), 4u);
  // The acknowledgement of an applied version is queued after its commit, so it may
  // leave after the answer to the repeated offer: count them, in no order.
  auto count = [&](const std::string& id, bool accepted, std::optional<std::string> reason) {
    return std::count_if(acks.begin(), acks.end(), [&](const wire::VersionAck& a) {
      return (id.empty() || a.version_id == id) && a.accepted == accepted && (!reason || a.reason == *reason);
    });
  };
  EXPECT_EQ(count(v.VersionID, true, ""), 1);
  EXPECT_GE(count(v.VersionID, true, "have"), 1);
  EXPECT_EQ(count(v.VersionID, true, "have") + 3, static_cast<long>(acks.size()));
  EXPECT_EQ(count(w.VersionID, true, std::nullopt), 1);
  EXPECT_EQ(count("", false, "invalid version_id \"" + std::string(32, 'A') + "\""), 1);
  EXPECT_EQ(blobRequests, 1);
}

TEST(Replicator, GossipCrossesThreeNodes) {
  Node a("node-a"), b("node-b"), c("node-c");
  Link ab(a, b), bc(b, c);
  auto v = a.put("k", pattern(70000, 'g'));
  ASSERT_TRUE(eventually([&] { return c.has(v); }));
  EXPECT_EQ(c.bytes(v), pattern(70000, 'g'));
  auto back = c.put("k", "from c");
  ASSERT_TRUE(eventually([&] { return a.has(back); }));
  EXPECT_EQ(a.st->GetCurrent("bk", "k")->VersionID, back.VersionID);
}

TEST(Replicator, CorruptBytesAreRefusedAndLeaveNothing) {
  Node a("node-a"), b("node-b");
  // Before the link: its taps may still run while it goes.
  std::atomic<bool> refused{false};
  std::string reason;
  Link link(a, b);
  link.ab->setTap([](wire::Bytes& f) {
    auto d = open(f);
    if (d && d->type == wire::TypeBlobChunk) {
      auto c = wire::DecodeBlobChunk(d->payload);
      std::vector<std::uint8_t> data(c->data.begin(), c->data.end());
      if (c->seq == 1) data[5] ^= 0x40;
      f = *wire::EncodeBlobChunk(kSecret, c->contentHash, c->seq, data);
    }
    return true;
  });
  link.ba->setTap([&](wire::Bytes& f) {
    auto d = open(f);
    if (d && d->type == wire::TypeVersionAck) {
      auto ack = wire::parseVersionAck(d->payload);
      if (!ack->accepted) {
        reason = ack->reason;
        refused = true;
      }
    }
    return true;
  });
  auto v = a.put("k", pattern(40000, 'c'));
  ASSERT_TRUE(eventually([&] { return refused.load(); }));
  EXPECT_EQ(reason, "store: blob integrity check failed");
  EXPECT_FALSE(b.has(v));
  EXPECT_EQ(b.tmpFiles(), 0u);
  EXPECT_TRUE(b.rep->InFlight().empty());
}

TEST(Replicator, TransferCutShortResumesWhereItStopped) {
  Node a("node-a"), b("node-b");
  const std::string data = pattern(13 * 16384 + 100, 'r');
  auto v = a.put("video.mp4", data);
  std::atomic<int> chunks{0};
  std::atomic<bool> cut{true};
  std::mutex mu;
  std::vector<std::int64_t> offsets;
  Link link(
      a, b,
      [&](wire::Bytes& f) {
        auto d = open(f);
        if (d && d->type == wire::TypeBlobChunk && cut) return ++chunks <= 5;
        return !(d && d->type == wire::TypeBlobEnd && cut);  // the peer vanished mid-transfer
      },
      [&](wire::Bytes& f) {
        auto d = open(f);
        if (d && d->type == wire::TypeBlobRequest) {
          std::lock_guard lk(mu);
          offsets.push_back(wire::parseBlobRequest(d->payload)->offset);
        }
        return true;
      });
  ASSERT_TRUE(eventually([&] {
    auto in = b.rep->InFlight();
    return in.size() == 1 && in[0].received == 5 * 16384;
  }));
  link.disconnect();
  // Nothing partial is visible; the received part waits for the content to come back.
  EXPECT_FALSE(b.has(v));
  ASSERT_EQ(b.rep->InFlight().size(), 1u);
  EXPECT_EQ(b.tmpFiles(), 1u);

  cut = false;
  link.connect();
  ASSERT_TRUE(eventually([&] { return b.has(v); }));
  EXPECT_EQ(b.bytes(v), data);
  EXPECT_EQ(b.tmpFiles(), 0u);
  std::lock_guard lk(mu);
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[1], 5 * 16384);
}

TEST(Replicator, StalledDownloadIsAbandoned) {
  Options opts;
  opts.stallLimit = std::chrono::milliseconds(300);
  opts.maintenanceTick = std::chrono::milliseconds(50);
  Node a("node-a"), b("node-b", opts);
  Link link(a, b);
  link.ab->setTap([](wire::Bytes& f) {
    auto d = open(f);
    return !(d && (d->type == wire::TypeBlobChunk || d->type == wire::TypeBlobEnd));
  });
  auto v = a.put("k", pattern(1000, 's'));
  ASSERT_TRUE(eventually([&] { return b.rep->InFlight().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return b.rep->InFlight().empty(); }));
  EXPECT_EQ(b.tmpFiles(), 0u);
  EXPECT_FALSE(b.has(v));
}

TEST(Replicator, AntiEntropyConvergesWithListsSplitBelowTheFrameLimit) {
  Node a("node-a"), b("node-b");
  // More versions than one frame can list, with long keys; a few distinct contents
  // and many copies of one (copied locally by hash once it has arrived).
  std::vector<store::Version> onA;
  for (int i = 0; i < 1200; ++i) {
    std::string key = std::string(190, 'k') + std::to_string(i);
    onA.push_back(a.put(key, i % 100 == 0 ? "distinct " + std::to_string(i) : "same"));
  }
  auto onB = b.put("only-on-b", "b data");
  std::atomic<std::size_t> largest{0};
  std::mutex mu;
  int outstanding = 0, maxOutstanding = 0;
  auto watch = [&](wire::Bytes& f) {
    largest = std::max(largest.load(), f.size());
    auto d = open(f);
    std::lock_guard lk(mu);
    if (d && d->type == wire::TypeBlobRequest) maxOutstanding = std::max(maxOutstanding, ++outstanding);
    if (d && d->type == wire::TypeBlobEnd) --outstanding;
    return true;
  };
  Link link(a, b, watch, watch);
  ASSERT_TRUE(eventually([&] { return b.st->VersionDigest("bk").value().at(0).Count == 1201; }));
  ASSERT_TRUE(eventually([&] { return a.has(onB); }));
  for (int i = 0; i < 1200; i += 97) EXPECT_TRUE(b.has(onA[i])) << i;
  EXPECT_EQ(a.st->VersionDigest("bk").value().at(0).Digest, b.st->VersionDigest("bk").value().at(0).Digest);
  EXPECT_LE(largest.load(), wire::MaxFrameSize);
  std::lock_guard lk(mu);
  EXPECT_LE(maxOutstanding, 4);
}

// A permanent delete reaches every node through gossip and relays, frees the blob
// there, and nothing brings the version back: not an announce from a peer that still
// offers it (answered "purged", with the record), nor the next anti-entropy round.
TEST(Replicator, PurgeReachesEveryNodeAndStaysGone) {
  Node a("node-a"), b("node-b"), c("node-c");
  Link ab(a, b), bc(b, c);
  auto v1 = a.put("k", pattern(30000, '1'));
  auto v2 = a.put("k", pattern(30000, '2'));
  ASSERT_TRUE(eventually([&] { return c.has(v1) && c.has(v2); }));
  ASSERT_TRUE(a.st->PurgeVersion("bk", "k", v2.VersionID));
  ASSERT_TRUE(eventually([&] { return !b.has(v2) && !c.has(v2); }));
  for (Node* n : {&a, &b, &c}) {
    EXPECT_EQ(n->st->GetCurrent("bk", "k")->VersionID, v1.VersionID) << n->id;
    EXPECT_TRUE(n->st->IsPurged(v2.VersionID).value()) << n->id;
    EXPECT_FALSE(fs::exists(n->dir / "objects" / v2.VersionID.substr(0, 2) / v2.VersionID)) << n->id;
  }
  // c offers the purged version to b as if it had never heard of the purge.
  c.rep->OnLocalVersion(v2);
  ab.disconnect();
  bc.disconnect();
  ab.connect();
  bc.connect();
  c.put("later", "marks the end of the rounds");
  ASSERT_TRUE(eventually([&] { return a.st->GetCurrent("bk", "later").has_value(); }));
  for (Node* n : {&a, &b, &c}) EXPECT_FALSE(n->has(v2)) << n->id;
}

// Purges and writes made while a node was away: when it returns, records and versions
// flow both ways until both nodes hold the same versions and records, and equal nodes'
// digests (one per bucket, with its purge summary) match.
TEST(Replicator, PurgesMadeApartConvergeWhenTheNodeReturns) {
  Node a("node-a"), b("node-b");
  auto x = a.put("x", "x data");
  auto y1 = a.put("y", "y one");
  Link link(a, b);
  ASSERT_TRUE(eventually([&] { return b.has(x) && b.has(y1); }));
  link.disconnect();
  // Apart: a purges x and y1; b writes y2 over y1 meanwhile.
  ASSERT_TRUE(a.st->PurgeVersion("bk", "x", x.VersionID));
  ASSERT_TRUE(a.st->PurgeVersion("bk", "y", y1.VersionID));
  auto y2 = b.put("y", "y two");
  link.connect();
  ASSERT_TRUE(eventually([&] { return !b.has(x) && !b.has(y1) && a.has(y2); }));
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(n->st->GetCurrent("bk", "y")->VersionID, y2.VersionID) << n->id;
    EXPECT_FALSE(n->st->GetCurrent("bk", "x").has_value()) << n->id;
    EXPECT_EQ(n->st->PurgeDigestOf("bk")->Count, 2) << n->id;
  }
  EXPECT_EQ(a.st->PurgeDigestOf("bk")->Digest, b.st->PurgeDigestOf("bk")->Digest);
  EXPECT_EQ(a.st->VersionDigest("bk").value().at(0).Digest, b.st->VersionDigest("bk").value().at(0).Digest);
}

}  // namespace
}  // namespace kivo::replication
