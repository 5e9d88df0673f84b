// fake: an in-memory rtc backend for unit tests of sessions, pairing and the manager.
//
// A FakeNetwork stands for the wire; every FakeFactory on the same network can reach
// the others. Two fake peer connections pair up the way real ones do: A's offer set as
// B's remote description, B's answer set as A's, and at least one candidate of one end
// given to the other (by addRemoteCandidate or inside the description). Then both go
// new -> connecting -> connected, the data channels one end created appear on the other
// through onDataChannel, and both ends open. Messages are copied between the ends in
// order. Descriptions from another network, or candidates meant for another peer, are
// accepted and never connect, like with a real stack. The fake SDP is small but has the
// lines callers look at: a=fingerprint:sha-256, a=max-message-size:65536, a=candidate.
//
// Threads: like the native stack, all callbacks of the peer connections and channels a
// FakeFactory made run on that factory's one callback thread, in order; the operations
// that fail with ErrCallbackThread there do so here too. The test controls below may be
// called from any thread except the callback thread unless they say otherwise.
//
// Departures from the native stack worth knowing: the peer connection state never
// moves on its own after "connected" (a closed or vanished peer closes our channels at
// once, but our state stays "connected" until a test calls setState); messages are never
// lost unless a test drops them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "mesh/rtc/rtc.hpp"

namespace kivo::mesh::rtc {

namespace fake_detail {
class Executor;
struct NetState;
struct PcState;
struct DcState;
}  // namespace fake_detail

class FakePeerConnection;
class FakeDataChannel;

// The medium shared by fake factories. Copyable handle; all copies are one network.
class FakeNetwork {
 public:
  FakeNetwork();

 private:
  friend class FakeFactory;
  std::shared_ptr<fake_detail::NetState> state_;
};

class FakeFactory : public Factory {
 public:
  // A factory on a network of its own (its peer connections can reach each other).
  FakeFactory();
  // A factory on a shared network (one per simulated node).
  explicit FakeFactory(FakeNetwork net);
  // Closes every peer connection it made that is still open, then stops its thread.
  ~FakeFactory() override;
  FakeFactory(const FakeFactory&) = delete;
  FakeFactory& operator=(const FakeFactory&) = delete;

  Result<std::shared_ptr<PeerConnection>> createPeerConnection(PeerConnection::Callbacks cbs) override;

  // Test controls.
  // Makes createPeerConnection fail until called with false.
  void failCreate(bool fail);
  // The peer connections it made that are still referenced, oldest first.
  std::vector<std::shared_ptr<FakePeerConnection>> peerConnections() const;
  // Waits until every callback this factory queued so far has run.
  void settle();
  // Whether the calling thread is this factory's callback thread.
  bool onCallbackThread() const;

 private:
  FakeNetwork net_;
  std::shared_ptr<fake_detail::Executor> exec_;
  mutable std::mutex mu_;
  bool failCreate_ = false;                              // guarded by mu_
  std::vector<std::weak_ptr<FakePeerConnection>> made_;  // guarded by mu_
};

class FakePeerConnection final : public PeerConnection {
 public:
  ~FakePeerConnection() override;

  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override;
  Result<Description> createOffer() override;
  Result<Description> createAnswer() override;
  Status setRemoteDescription(const Description& d) override;
  Status addRemoteCandidate(const Candidate& c) override;
  std::optional<Description> localDescription() const override;
  bool hasRemoteDescription() const override;
  bool signalingStable() const override;
  PeerState state() const override;
  std::string localFingerprint() const override;
  std::string remoteFingerprint() const override;
  std::string failureReason() const override;
  void close() override;

  // Test controls.
  // This end's certificate fingerprint as its descriptions carry it; set it before
  // createOffer/createAnswer. Default: a distinct made-up SHA-256 fingerprint.
  void setFingerprint(std::string fp);
  // Reports `s` through onStateChange (when it differs). Failed also closes this end's
  // channels (onClose); messages the peer sends to them vanish. reason becomes
  // failureReason() when given.
  void setState(PeerState s, std::string reason = {});
  // The candidates given to addRemoteCandidate, in order.
  std::vector<Candidate> remoteCandidates() const;
  // This end's data channels (created here or announced by the peer), oldest first.
  std::vector<std::shared_ptr<FakeDataChannel>> dataChannels() const;

  // Internal: made by FakeFactory.
  FakePeerConnection(std::shared_ptr<fake_detail::PcState> st);

 private:
  Result<Description> createDescription(bool offer);
  std::shared_ptr<fake_detail::PcState> st_;
};

class FakeDataChannel final : public DataChannel {
 public:
  ~FakeDataChannel() override;

  void setCallbacks(Callbacks cbs) override;
  std::string label() const override;
  ChannelState state() const override;
  std::uint64_t bufferedAmount() const override;
  void setBufferedAmountLowThreshold(std::uint64_t bytes) override;
  Status send(std::span<const std::uint8_t> data) override;
  void close() override;

  // Test controls.
  // While held, sent messages stay in the send buffer (bufferedAmount grows) until
  // drain() or holdSends(false) lets them go.
  void holdSends(bool hold);
  // Lets held messages go to the peer, oldest first, until `bytes` are sent (at least
  // one message when any is held); the buffered amount falls accordingly and
  // onBufferedAmountLow fires when it crosses the threshold.
  void drain(std::uint64_t bytes = UINT64_MAX);
  // Pretends `bytes` more are buffered in the stack besides the held messages; lowering
  // it fires onBufferedAmountLow when the total crosses the threshold.
  void setExtraBufferedAmount(std::uint64_t bytes);
  // The next `n` messages sent on this channel are accepted and never arrive.
  void dropNextSends(std::size_t n);
  // Delivers a message to this channel as if the peer had sent it.
  void inject(std::span<const std::uint8_t> data);
  // The peer closes the channel: this end closes (onClose), the peer's end silently.
  void closeRemotely();

  // Internal: made by the fake peer connection.
  explicit FakeDataChannel(std::shared_ptr<fake_detail::DcState> st);

 private:
  std::shared_ptr<fake_detail::DcState> st_;
};

}  // namespace kivo::mesh::rtc
