// The kivo-signal relay: accepts WebSocket upgrades at GET /ws?token=…, checks the
// HS256 setup token, groups connections by the token's group claim and relays signaling
// envelopes inside each group: addressed envelopes to that node, announces to the rest.
//
// Its front: the upgrade request must arrive within requestTimeout. At the connection
// cap, or at an address's limit of connections still upgrading, a new connection takes
// the place of the oldest upgrading one that has sent nothing yet (a device sends its
// request right after connecting; a flood of connections that never send holds places
// for nothing); when there is none, the new connection is closed.
//
// Thread-safety: the server runs on one I/O thread; all its state lives on that thread.
// Stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace kivo::signal {

struct ServerOptions {
  std::string addr = "127.0.0.1:24450";
  std::string secret;                           // HS256 key; never logged
  std::size_t maxMessage = 64 * 1024;           // larger incoming messages end the connection
  std::size_t maxQueueBytes = 1024 * 1024;      // per-connection outgoing bound; beyond it messages are dropped
  std::chrono::milliseconds pingInterval{30'000};
  std::chrono::milliseconds idleTimeout{120'000};  // nothing received (not even a pong) for this long: closed
  std::chrono::milliseconds requestTimeout{10'000};  // to send the upgrade request
  std::size_t maxConnections = 10'000;
  // Connections of one client address that have not completed their upgrade yet (no
  // token checked): beyond it, a new one from that address takes the place of its
  // oldest one that has sent nothing, or is closed.
  std::size_t maxUpgradingPerAddress = 128;
};

class Server {
 public:
  Server(boost::asio::io_context& ioc, ServerOptions opts);
  ~Server();
  // Binds and listens; the address actually bound (port 0 picks one) is returned.
  Result<boost::asio::ip::tcp::endpoint> Listen();
  // Closes the listener and every connection (on the I/O thread).
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Splits "host:port" or "[v6]:port".
Result<boost::asio::ip::tcp::endpoint> parseListenAddr(const std::string& addr);

}  // namespace kivo::signal
