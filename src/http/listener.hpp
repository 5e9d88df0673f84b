// The accepting side of a server: binds the address and accepts connections onto
// their own strands of the server's I/O context, handing each to ServerCore::admit.
// Transient accept failures (no descriptors, no memory) are retried with a growing
// pause; other failures end serving.
//
// Thread-safety: listen before serving, from one thread; the rest runs on the
// listener's strand (start and stop post there).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "http/server_core.hpp"

namespace kivo::http::detail {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(std::shared_ptr<ServerCore> core);

  // Binds and listens on core.addr: "listen tcp <addr>: bind: address already in use".
  Status listen();
  bool listening() const { return acceptor_.has_value(); }
  std::uint16_t port() const { return port_.load(); }
  // Closes the acceptor before serving started (no I/O thread runs yet).
  void closeNow();

  // Starts accepting (posted to the strand).
  void start();
  // Stops accepting (posted to the strand); stopped() once the port is closed.
  void stop();
  bool stopped() const { return closed_.load(); }

 private:
  void accept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock);

  const std::shared_ptr<ServerCore> core_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::steady_timer retry_;
  std::atomic<std::uint16_t> port_{0};
  int backoffMs_ = 0;
  bool stopped_ = false;  // on the strand
  std::atomic<bool> closed_{false};
};

}  // namespace kivo::http::detail
