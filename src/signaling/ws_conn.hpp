// WSConn: one client WebSocket connection (ws:// or wss://) with blocking calls.
//
// Each connection runs its own I/O thread; the blocking calls hand work to it and wait,
// so one Read and one Write may run at once from two threads (the caller serialises
// writes). Server pings are answered with pongs carrying the same data, and each ping
// renews the read deadline. TLS verifies the server certificate against the system
// trust store (or a given CA file) and the host name; there is no unverified mode.
//
// Thread-safety: Read, Write and Close may be called from any thread, with at most one
// Read and one Write at a time. The destructor must not run while a call is waiting.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "signaling/hub.hpp"

namespace kivo::signaling {

class WSConn {
 public:
  // Dials wsURL: TCP connect, TLS handshake for wss, WebSocket opening handshake, all
  // within timeout; gives up early when token ends. maxMessage bounds incoming messages.
  static Result<std::shared_ptr<WSConn>> Dial(const std::string& wsURL, const TLSOptions& tls,
                                              std::chrono::milliseconds timeout, const CancelToken& token,
                                              std::size_t maxMessage);
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // Reads one data message. Fails when nothing (not even a ping) arrives for
  // readTimeout, on close or protocol errors, and at once when token ends.
  Result<std::string> Read(std::chrono::milliseconds readTimeout, const CancelToken& token);
  // Writes one text message; no deadline.
  Status Write(const std::string& text);
  // Drops the network connection without a close frame; pending calls fail. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit WSConn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::signaling
