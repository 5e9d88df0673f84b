// own_sctp: the SCTP association of the own backend (usrsctp over AF_CONN, its packets
// carried by DTLS) and the one data channel it holds, opened with DCEP (RFC 8832):
// ordered, reliable, in-band negotiated; stream ids by DTLS role (client even, server
// odd).
//
// Thread-safety: start(), input(), openChannel(), closeChannel() and abort() run on
// the owner's loop thread; send(), bufferedAmount() and setLowThreshold() on any thread
// (send goes into SCTP from the caller's thread, without a hop). Events reach the
// listener on the loop thread only: the association posts those that usrsctp raises on
// its own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

struct socket;

namespace kivo::mesh::rtc::own {

class SctpAssociation : public std::enable_shared_from_this<SctpAssociation> {
 public:
  struct Hooks {
    // Sends one SCTP packet through DTLS (any thread).
    std::function<Status(std::span<const std::uint8_t>)> output;
    // Runs a task on the loop thread later; true when called on the loop thread.
    std::function<void(std::function<void()>)> post;
    std::function<bool()> onLoop;
  };
  struct Listener {
    // The channel is open: ours once the association is up and DCEP OPEN went out,
    // the peer's once its OPEN arrived (remote is true then, with its label).
    std::function<void(bool remote, const std::string& label)> onChannelOpen;
    std::function<void(std::span<const std::uint8_t>)> onMessage;
    std::function<void()> onBufferedAmountLow;
    std::function<void()> onChannelClosed;
    // The association ended (abort, shutdown, a protocol violation); reason says why.
    std::function<void(const std::string& reason)> onEnded;
  };

  static std::shared_ptr<SctpAssociation> create(Hooks hooks, Listener listener);
  ~SctpAssociation();

  // Loop thread. mtu: the largest SCTP packet to send (see own_link.hpp).
  Status start(bool dtlsClient, int localPort, int remotePort, std::uint32_t mtu);
  void input(std::span<const std::uint8_t> packet);
  // Asks for our channel; it opens (onChannelOpen) once the association is up.
  void openChannel(const std::string& label);
  void closeChannel();
  // Sends ABORT (the peer learns at once) and releases the socket; no event after it.
  void abort();

  // Any thread.
  Status send(std::span<const std::uint8_t> data, std::size_t maxSize);
  std::uint64_t bufferedAmount() const { return queued_.load(); }
  void setLowThreshold(std::uint64_t bytes) { lowThreshold_.store(bytes); }
  bool channelOpen() const { return channelOpen_.load(); }

  // usrsctp's entry points (internal).
  static int onOutput(void* addr, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t setDf);
  void onReceive(const void* data, std::size_t len, std::uint16_t sid, std::uint32_t ppid, int flags);
  void onSendSpace(std::uint32_t free);

 private:
  SctpAssociation(Hooks hooks, Listener listener);
  void handleNotification(std::span<const std::uint8_t> n);
  void handleData(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data);
  void handleDcep(std::uint16_t sid, std::span<const std::uint8_t> msg);
  Status sendRaw(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data);
  void maybeOpenLocal();
  void resetStream(std::uint16_t sid);
  void end(const std::string& reason);

  const Hooks hooks_;
  Listener listener_;  // loop thread
  std::uintptr_t id_ = 0;

  std::mutex sockMu_;         // guards sock_ against abort() while another thread sends
  struct socket* sock_ = nullptr;

  // Loop thread.
  bool up_ = false;
  bool ended_ = false;
  bool dtlsClient_ = false;
  std::string wantLabel_;      // our channel, once asked for
  bool wantChannel_ = false;
  int channelSid_ = -1;
  bool channelRemote_ = false;
  std::vector<std::uint8_t> partial_;  // a message arriving in pieces
  std::uint16_t partialSid_ = 0;
  std::uint32_t partialPpid_ = 0;

  std::atomic<bool> channelOpen_{false};
  std::atomic<int> sendSid_{-1};
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> lowThreshold_{0};
  std::atomic<bool> aboveLow_{false};
  std::uint32_t sendLimit_ = 0;
};

}  // namespace kivo::mesh::rtc::own
