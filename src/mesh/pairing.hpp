// The pairing handshake: both ends of a fresh data channel prove that they hold the same
// storage secret and reveal their halves of the pair's secret, in three messages each.
//
//   "sv" {t, n, r, a}     sent first by each end: the storage proof
//   "ph" {t, n, h, a, r}  after a valid "sv" from the peer: the pair-half proof
//   "ok" {t, n}           after a valid "ph" from the peer
//
// Every proof is bound to the connection it travels on: each end sends a fresh random
// nonce (`r`) in its messages, and the proofs cover both DTLS certificate fingerprints
// (sorted) and, from "ph" on, both nonces (sorted). A proof recorded in one session, or
// relayed between two real nodes by whoever sits on the signaling path, therefore never
// verifies in another. The half in "ph" travels only as a keyed commitment (`h`), so the
// pair's frame key never crosses the channel. A peer that sends no nonce is refused
// (ErrUnboundPairing).
//
// The handshake is a pure state machine: the session feeds it the peer's messages in
// order and sends what it returns.
//
// Thread-safety: a Handshake is used by one thread at a time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kivo::mesh {

inline const ErrorKind ErrStorageVerify{"storage verify failed"};
inline const ErrorKind ErrUnboundPairing{"peer does not bind its pairing proofs to this connection"};

// One handshake message; members are written in the order t, n, h, a, r, empty ones left out.
struct PairMsg {
  std::string t;  // "sv", "ph" or "ok"
  std::string n;  // the sender's node id
  std::string h;  // "ph": the commitment to the sender's half, 16 lowercase hex
  std::string a;  // "sv", "ph": the proof, 64 lowercase hex
  std::string r;  // "sv", "ph": the sender's nonce for this connection, 32 lowercase hex
};

std::string encodePairMsg(const PairMsg& m);
// nullopt when the bytes are not a JSON object with a string member "t".
std::optional<PairMsg> decodePairMsg(std::span<const std::uint8_t> data);

struct HandshakeParams {
  std::string localID;
  std::string remoteID;
  std::string pairSecret;     // 32 characters (trimmed and lower-cased by make)
  std::string storageSecret;
  std::string localFingerprint;   // this end's DTLS certificate fingerprint
  std::string remoteFingerprint;  // the peer's, as its SDP announced it
};

class Handshake {
 public:
  // Fails with "pairing params incomplete" when a member is missing or the pairing
  // secret is not 32 characters long. nonce: 32 lowercase hex, fresh for this session.
  static Result<Handshake> make(HandshakeParams p, std::string nonce);

  // The "sv" this end sends first.
  PairMsg first() const;
  // Takes the peer's next message; answers the messages to send now, or the error that
  // ends the handshake. Messages from other node ids and unknown kinds are ignored.
  Result<std::vector<PairMsg>> handle(const PairMsg& m);
  // Both ends have proved themselves and this end has seen the peer's "ok".
  bool done() const { return storageOK_ && halfOK_ && sentOk_ && gotOk_; }

 private:
  Handshake() = default;
  std::string svData(const std::string& nodeID, const std::string& nonce) const;
  std::string binding() const;
  std::string halfCommitment(const std::string& half, const std::string& nodeID) const;
  Status takePeerNonce(std::string_view r);

  HandshakeParams p_;
  std::string nonce_, peerNonce_;
  std::string myHalf_, peerExpected_;
  bool storageOK_ = false, sentHalf_ = false, halfOK_ = false, sentOk_ = false, gotOk_ = false;
};

}  // namespace kivo::mesh
