/*
 * Writes and reads the pairing messages as JSON and runs the handshake as a set of flags that are
 * set once and never cleared. make cleans the parameters and splits the pair's secret, first gives
 * the opening "sv", and handle checks one incoming message and returns what its flag unlocks. The
 * peer's nonce has to be stored before binding() is used, because both ends must hash the same two
 * nonces.
 */
#include "mesh/pairing.hpp"

#include <boost/json.hpp>

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "mesh/pairsecret.hpp"
#include "signaling/token.hpp"

namespace kivo::mesh {

namespace json = boost::json;

std::string encodePairMsg(const PairMsg& m) {
  std::string out = "{\"t\":";
  text::appendJSONString(out, m.t);
  out += ",\"n\":";
  text::appendJSONString(out, m.n);
  // Leaves out empty members, which decodePairMsg reads back as empty strings: {"ok", "n1", "",
  // "", ""} becomes {"t":"ok","n":"n1"}. The name goes out unescaped, so it must be a plain
  // literal.
  auto opt = [&](const char* name, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += name;
    out += "\":";
    text::appendJSONString(out, v);
  };
  opt("h", m.h);
  opt("a", m.a);
  opt("r", m.r);
  out += "}";
  return out;
}

std::optional<PairMsg> decodePairMsg(std::span<const std::uint8_t> data) {
  std::error_code ec;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  // A missing or null member counts as empty, while a member of another type makes the whole
  // message invalid.
  auto str = [&](const char* name) -> std::optional<std::string> {
    auto it = o.find(name);
    if (it == o.end() || it->value().is_null()) return std::string();
    if (!it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
  };
  PairMsg m;
  auto t = str("t"), n = str("n"), h = str("h"), a = str("a"), r = str("r");
  if (!t || !n || !h || !a || !r || t->empty()) return std::nullopt;
  m.t = *t, m.n = *n, m.h = *h, m.a = *a, m.r = *r;
  return m;
}

Result<Handshake> Handshake::make(HandshakeParams p, std::string nonce) {
  p.localID = std::string(text::trimSpace(p.localID));
  p.remoteID = std::string(text::trimSpace(p.remoteID));
  p.pairSecret = text::asciiLower(text::trimSpace(p.pairSecret));
  p.storageSecret = std::string(text::trimSpace(p.storageSecret));
  // The length check also covers secretHalves, whose substr throws for a secret under 16
  // characters. The nonce is tested as given, so upper-case hex is refused.
  if (p.localID.empty() || p.remoteID.empty() || p.pairSecret.size() != 32 || p.storageSecret.empty() ||
      p.localFingerprint.empty() || p.remoteFingerprint.empty() || !bytes::isLowerHex(nonce, 32)) {
    return fail("pairing params incomplete");
  }
  Handshake hs;
  std::tie(hs.myHalf_, hs.peerExpected_) = secretHalves(p.localID, p.remoteID, p.pairSecret);
  hs.p_ = std::move(p);
  hs.nonce_ = std::move(nonce);
  return hs;
}

namespace {

// Each end holds the same two values with local and remote swapped; sorted, "B","A" and "A","B"
// both yield A, a zero byte, B.
std::string joinSorted(std::string a, std::string b) {
  if (b < a) std::swap(a, b);
  return a + '\0' + b;
}

}  // namespace

// The "sv" proof covers the sender's id, its nonce and both certificates: the peer's
// nonce is not known yet when each end sends its "sv" at once.
std::string Handshake::svData(const std::string& nodeID, const std::string& nonce) const {
  return nodeID + '\0' + nonce + '\0' + joinSorted(p_.localFingerprint, p_.remoteFingerprint);
}

std::string Handshake::binding() const {
  return joinSorted(nonce_, peerNonce_) + '\0' + joinSorted(p_.localFingerprint, p_.remoteFingerprint);
}

std::string Handshake::halfCommitment(const std::string& half, const std::string& nodeID) const {
  // The sender passes myHalf_ with its own id, the receiver peerExpected_ with the sender's id, so
  // equal halves give equal text.
  return scopedAuth(p_.storageSecret, halfScopeLabel, half + '\0' + nodeID + '\0' + binding()).substr(0, 16);
}

PairMsg Handshake::first() const {
  return PairMsg{"sv", p_.localID, "", scopedAuth(p_.storageSecret, storageScopeLabel, svData(p_.localID, nonce_)),
                 nonce_};
}

Status Handshake::takePeerNonce(std::string_view r) {
  auto nonce = text::asciiLower(r);
  if (!bytes::isLowerHex(nonce, 32)) return fail(ErrUnboundPairing);
  // A repeated nonce passes; a different one would alter binding() halfway through the handshake.
  if (!peerNonce_.empty() && peerNonce_ != nonce) return fail("pairing nonce changed");
  peerNonce_ = std::move(nonce);
  return ok();
}

Result<std::vector<PairMsg>> Handshake::handle(const PairMsg& m) {
  if (m.t == "ok") {
    // An "ok" carries no proof, so done() counts it only together with the other flags.
    if (m.n == p_.remoteID) gotOk_ = true;
  } else if (m.t == "ph") {
    if (m.n != p_.remoteID) return std::vector<PairMsg>{};
    if (auto st = takePeerNonce(m.r); !st) return std::unexpected(st.error());
    if (!verifyScoped(p_.pairSecret, halfScopeLabel, m.n + '\0' + binding(), m.a)) {
      return fail("pair_half auth failed");
    }
    if (!signaling::constantTimeEqual(text::asciiLower(m.h), halfCommitment(peerExpected_, m.n))) {
      return fail("secret half mismatch");
    }
    halfOK_ = true;
  } else if (m.t == "sv") {
    if (!bytes::isLowerHex(text::asciiLower(m.r), 32)) return fail(ErrUnboundPairing);
    // The proof is checked before the sender's id: a proof with another storage secret
    // fails the handshake whoever claims to send it.
    if (!verifyScoped(p_.storageSecret, storageScopeLabel, svData(m.n, text::asciiLower(m.r)), m.a)) {
      return fail(ErrStorageVerify);
    }
    if (m.n == p_.remoteID) {
      if (auto st = takePeerNonce(m.r); !st) return std::unexpected(st.error());
      storageOK_ = true;
    }
  }

  std::vector<PairMsg> out;
  // The sent flags keep a repeated "sv" or "ph" from being answered twice. In the normal order
  // "sv" in gives "ph" out, "ph" in gives "ok" out, and "ok" in gives nothing.
  if (storageOK_ && !sentHalf_) {
    out.push_back(PairMsg{"ph", p_.localID, halfCommitment(myHalf_, p_.localID),
                          scopedAuth(p_.pairSecret, halfScopeLabel, p_.localID + '\0' + binding()), nonce_});
    sentHalf_ = true;
  }
  if (halfOK_ && !sentOk_) {
    out.push_back(PairMsg{"ok", p_.localID, "", "", ""});
    sentOk_ = true;
  }
  return out;
}

}  // namespace kivo::mesh
