// The pairing secret's derivation (golden vectors) and the handshake's rules, driven as
// the pure state machine the session feeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/pairing.hpp"
#include "mesh/pairsecret.hpp"

namespace kivo::mesh {
namespace {

const std::string storage = "0123456789abcdef0123456789abcdef";

TEST(PairSecret, GoldenVectors) {
  // HMAC-SHA-256(storage, "kivo-pair-v1\0" || low || "\0" || high), first 16 bytes in hex.
  EXPECT_EQ(DerivePairingSecret(storage, "node-a", "node-b"), "a3fc26e4a4281b5a706a84c5b32636e8");
  EXPECT_EQ(DerivePairingSecret("ffeeddccbbaa99887766554433221100", "11111111-aaaa", "22222222-bbbb"),
            "a7391c36faca3d2c4a113f47deb690df");
  EXPECT_EQ(scopedAuth(storage, storageScopeLabel, "node-a"),
            "baffee1947f7105a29d82ab04eba5c610b6b86d81fba16123c990fe053738ba3");
  EXPECT_EQ(storageScopeLabel.size(), 15u);
  EXPECT_EQ(halfScopeLabel.size(), 10u);
  EXPECT_EQ(derivationLabel.size(), 13u);
  EXPECT_EQ(derivationLabel.back(), '\0');
}

TEST(PairSecret, SymmetricTrimmedAndKeyed) {
  auto s = DerivePairingSecret(storage, "node-a", "node-b");
  EXPECT_EQ(DerivePairingSecret(storage, "node-b", "node-a"), s);
  EXPECT_EQ(DerivePairingSecret(" " + storage + "\n", "\tnode-a ", " node-b"), s);
  EXPECT_NE(DerivePairingSecret("another-secret-0123456789abcdef0", "node-a", "node-b"), s);
  EXPECT_EQ(s.size(), 32u);
}

TEST(PairSecret, HalvesAndProofChecks) {
  const std::string secret = "0123456789abcdefFEDCBA9876543210";
  EXPECT_EQ(secretHalves("b", "a", secret), (std::pair<std::string, std::string>{"0123456789abcdef", "FEDCBA9876543210"}));
  EXPECT_EQ(secretHalves("a", "b", secret), (std::pair<std::string, std::string>{"FEDCBA9876543210", "0123456789abcdef"}));

  auto proof = scopedAuth(storage, storageScopeLabel, "n1");
  std::string upper = proof;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verifyScoped(storage, storageScopeLabel, "n1", upper));
  EXPECT_FALSE(verifyScoped(storage, storageScopeLabel, "n2", proof));
  EXPECT_FALSE(verifyScoped(storage, halfScopeLabel, "n1", proof));
  EXPECT_FALSE(verifyScoped(storage, storageScopeLabel, "n1", ""));
  EXPECT_FALSE(verifyScoped(storage, storageScopeLabel, "", proof));
  EXPECT_FALSE(verifyScoped("", storageScopeLabel, "n1", proof));
}

// One end of a handshake with its outbox.
struct End {
  Handshake hs;
  std::vector<PairMsg> out;
};

HandshakeParams params(std::string local, std::string remote, std::string store, std::string fpLocal,
                       std::string fpRemote) {
  return {local, remote, DerivePairingSecret(store, local, remote), store, fpLocal, fpRemote};
}

End makeEnd(HandshakeParams p, std::string nonce) {
  auto hs = Handshake::make(std::move(p), std::move(nonce));
  EXPECT_TRUE(hs) << hs.error().message();
  End e{std::move(*hs), {}};
  e.out.push_back(e.hs.first());
  return e;
}

const std::string nonceA(32, 'a'), nonceB(32, 'b'), nonceC(32, 'c');

// Delivers every queued message from `from` to `to`; the first error, if any.
std::optional<Error> deliver(End& from, End& to) {
  auto msgs = std::move(from.out);
  from.out.clear();
  for (const auto& m : msgs) {
    auto r = to.hs.handle(m);
    if (!r) return r.error();
    to.out.insert(to.out.end(), r->begin(), r->end());
  }
  return std::nullopt;
}

TEST(Handshake, TwoEndsPair) {
  End a = makeEnd(params("node-a", "node-b", storage, "FA", "FB"), nonceA);
  End b = makeEnd(params("node-b", "node-a", storage, "FB", "FA"), nonceB);
  for (int round = 0; round < 4 && !(a.hs.done() && b.hs.done()); ++round) {
    ASSERT_FALSE(deliver(a, b));
    ASSERT_FALSE(deliver(b, a));
  }
  EXPECT_TRUE(a.hs.done());
  EXPECT_TRUE(b.hs.done());
}

TEST(Handshake, MessagesSurviveTheirEncoding) {
  PairMsg m{"ph", "n\"1", "0011223344556677", std::string(64, 'f'), nonceA};
  auto text = encodePairMsg(m);
  EXPECT_EQ(text.rfind(R"({"t":"ph","n":"n\"1","h":"0011223344556677","a":")", 0), 0u) << text;
  auto back = decodePairMsg({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->n, m.n);
  EXPECT_EQ(back->r, m.r);
  EXPECT_EQ(encodePairMsg({"ok", "x", "", "", ""}), R"({"t":"ok","n":"x"})");
  for (std::string bad : {"", "[]", "{\"n\":\"x\"}", "{\"t\":3}", "\x01\x02 frame"}) {
    EXPECT_FALSE(decodePairMsg({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()})) << bad;
  }
}

TEST(Handshake, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(PairMsg&)> tamper;  // applied to every message of B
    std::string want;
  };
  const Case cases[] = {
      {"other storage secret", {}, "storage verify failed"},
      {"empty proof", [](PairMsg& m) { if (m.t == "sv") m.a.clear(); }, "storage verify failed"},
      {"empty node id", [](PairMsg& m) { if (m.t == "sv") m.n.clear(); }, "storage verify failed"},
      {"no nonce", [](PairMsg& m) { m.r.clear(); }, "peer does not bind its pairing proofs to this connection"},
      {"bad half proof", [](PairMsg& m) { if (m.t == "ph") m.a = std::string(64, '0'); }, "pair_half auth failed"},
      {"wrong half", [](PairMsg& m) { if (m.t == "ph") m.h = "0000000000000000"; }, "secret half mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bStorage = c.tamper ? storage : "fedcba9876543210fedcba9876543210";
    End a = makeEnd(params("node-a", "node-b", storage, "FA", "FB"), nonceA);
    End b = makeEnd(params("node-b", "node-a", bStorage, "FB", "FA"), nonceB);
    std::optional<Error> err;
    for (int round = 0; round < 4 && !err; ++round) {
      if (c.tamper) for (auto& m : b.out) c.tamper(m);
      err = deliver(b, a);
      if (!err) (void)deliver(a, b);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.want);
    EXPECT_FALSE(a.hs.done());
  }
}

TEST(Handshake, EarlyOkIsRememberedAndStrangersIgnored) {
  End a = makeEnd(params("node-a", "node-b", storage, "FA", "FB"), nonceA);
  End b = makeEnd(params("node-b", "node-a", storage, "FB", "FA"), nonceB);
  // Messages naming another node are ignored, an unknown kind too.
  for (PairMsg m : {PairMsg{"ok", "node-c", "", "", ""}, PairMsg{"ph", "node-c", "x", "y", nonceC},
                    PairMsg{"hello", "node-b", "", "", ""}}) {
    auto r = a.hs.handle(m);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  // B's "ok" arrives before anything else of B's: kept until the rest holds.
  ASSERT_TRUE(a.hs.handle({"ok", "node-b", "", "", ""}));
  ASSERT_FALSE(deliver(a, b));  // A's sv → B answers ph
  ASSERT_FALSE(deliver(b, a));  // B's sv and ph → A sends ph and ok
  EXPECT_TRUE(a.hs.done());
}

TEST(Handshake, IncompleteParamsAreRefused) {
  auto good = params("node-a", "node-b", storage, "FA", "FB");
  std::vector<HandshakeParams> bad(6, good);
  bad[0].remoteID = " ";
  bad[1].pairSecret = "abc";
  bad[2].storageSecret = "";
  bad[3].localFingerprint = "";
  bad[4].remoteFingerprint = "";
  bad[5].localID = "";
  for (auto& p : bad) {
    auto hs = Handshake::make(p, nonceA);
    ASSERT_FALSE(hs);
    EXPECT_EQ(hs.error().message(), "pairing params incomplete");
  }
  EXPECT_FALSE(Handshake::make(good, "short"));
}

// Someone who was once matched with X (the signaling server, a device of another group)
// records X's messages and replays them to Y, or relays the two live: the proofs are
// bound to the DTLS certificates and nonces of the session they were made in.
TEST(Handshake, RecordedOrRelayedProofsAreRefused) {
  // A genuine session X↔Y, recorded.
  End x = makeEnd(params("node-x", "node-y", storage, "FX1", "FY1"), nonceA);
  End y = makeEnd(params("node-y", "node-x", storage, "FY1", "FX1"), nonceB);
  std::vector<PairMsg> recordedX;
  for (int round = 0; round < 4 && !(x.hs.done() && y.hs.done()); ++round) {
    recordedX.insert(recordedX.end(), x.out.begin(), x.out.end());
    ASSERT_FALSE(deliver(x, y));
    ASSERT_FALSE(deliver(y, x));
  }
  ASSERT_TRUE(x.hs.done());

  auto replay = [&](End& victim) -> std::optional<Error> {
    for (const auto& m : recordedX) {
      auto r = victim.hs.handle(m);
      if (!r) return r.error();
    }
    return std::nullopt;
  };
  // Replayed into a new session of Y whose peer is the attacker's DTLS endpoint.
  End y2 = makeEnd(params("node-y", "node-x", storage, "FY2", "FM"), nonceC);
  auto err = replay(y2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "storage verify failed");
  EXPECT_FALSE(y2.hs.done());

  // Even where the certificates were the same again, Y's fresh nonce refuses the half proof.
  End y3 = makeEnd(params("node-y", "node-x", storage, "FY1", "FX1"), nonceC);
  err = replay(y3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "pair_half auth failed");
  EXPECT_FALSE(y3.hs.done());
}

}  // namespace
}  // namespace kivo::mesh
