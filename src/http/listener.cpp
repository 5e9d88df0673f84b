/*
 * Opens the server's listening socket and runs its accept loop. listen must succeed before start,
 * since the loop uses the acceptor it leaves behind. accept starts one asynchronous accept, and
 * onAccept then hands the socket to the core and starts the next, waits on a timer, or ends the
 * loop. The loop's own state is touched on the strand, while the core's mutex and condition
 * variable carry the outcome to waiting threads.
 */
#include "http/listener.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "logging/log.hpp"

namespace kivo::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(std::shared_ptr<ServerCore> core)
    : core_(std::move(core)), strand_(asio::make_strand(core_->rt.io())), retry_(strand_) {}

Status Listener::listen() {
  const std::string& addr = core_->addr;
  // The last colon is the one before the port, so "[::1]:8080" splits into "[::1]" and "8080"; the
  // brackets come off below.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be digits: "80x" stops short of the end and fails. Port 0 passes and lets
  // the system choose.
  if (perr != std::errc() || p != portText.data() + portText.size() || port > 65535 || portText.empty())
    return fail("listen tcp " + addr + ": invalid port");

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // IPv6 goes first because one such socket, with v6_only off, also takes IPv4 connections; the
    // second entry is a fallback.
    candidates.emplace_back(tcp::v6(), static_cast<std::uint16_t>(port));
    candidates.emplace_back(tcp::v4(), static_cast<std::uint16_t>(port));
  } else {
    auto a = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return fail("listen tcp " + addr + ": unknown host " + host);
    candidates.emplace_back(a, static_cast<std::uint16_t>(port));
  }

  Error last("listen tcp " + addr + ": no address");
  for (const auto& ep : candidates) {
    tcp::acceptor acc(strand_);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = Error("listen tcp " + addr + ": socket: " + lowerFirst(ec.message()));
      continue;  // no IPv6 on this host: fall back to IPv4
    }
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
    // Lets a restarted node bind at once despite connections in TIME_WAIT. Windows
    // would also let a second process bind a port that is in use, hiding a taken port.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acc.bind(ep, ec);
    // A taken or forbidden port must fail here: falling back to IPv4 could bind successfully and
    // hide the conflict.
    if (ec && host.empty() && ep.address().is_v6() && ec != asio::error::address_in_use &&
        ec != asio::error::access_denied) {
      last = Error("listen tcp " + addr + ": bind: " + lowerFirst(ec.message()));
      continue;  // IPv6 switched off on this host: all IPv4 interfaces instead
    }
    if (ec) return fail("listen tcp " + addr + ": bind: " + lowerFirst(ec.message()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen tcp " + addr + ": listen: " + lowerFirst(ec.message()));
    // Read back from the socket, since a requested port 0 has been replaced by the real one.
    port_ = acc.local_endpoint(ec).port();
    acceptor_.emplace(std::move(acc));
    return ok();
  }
  return fail(last);
}

void Listener::closeNow() {
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
}

void Listener::start() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->stopped_) self->accept();
  });
}

void Listener::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    // cancel cannot recall a retry handler that is already queued; such a handler finds this flag
    // set and does not accept.
    self->stopped_ = true;
    boost::system::error_code ec;
    if (self->acceptor_) self->acceptor_->close(ec);
    self->retry_.cancel();
    std::lock_guard lk(self->core_->mu);
    // Changed under the mutex, so a thread that tests stopped() while holding it and then waits on
    // cv cannot miss the wake-up.
    self->closed_ = true;
    self->core_->cv.notify_all();
  });
}

void Listener::accept() {
  // Each connection gets a strand of its own: its socket's handlers never run
  // concurrently, whichever I/O thread takes them.
  acceptor_->async_accept(asio::make_strand(core_->rt.io()),
                          [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket sock) {
                            self->onAccept(ec, std::move(sock));
                          });
}

void Listener::onAccept(const boost::system::error_code& ec, tcp::socket sock) {
  if (stopped_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Running out of descriptors or memory passes; retry with a growing pause.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == asio::error::connection_aborted || ec == asio::error::try_again) {
      // The pause doubles from 5 ms through 10 and 20 up to 640, then 1280 is cut to 1000 and
      // stays there until an accept succeeds.
      backoffMs_ = backoffMs_ == 0 ? 5 : std::min(backoffMs_ * 2, 1000);
      logging::warn("http: accept error", {{"err", lowerFirst(ec.message())}, {"retry_ms", backoffMs_}});
      retry_.expires_after(std::chrono::milliseconds(backoffMs_));
      retry_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (!e && !self->stopped_) self->accept();
      });
      return;
    }
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    Error failure("accept tcp " + core_->addr + ": " + lowerFirst(ec.message()));
    {
      std::lock_guard lk(core_->mu);
      core_->acceptError = failure;
      core_->cv.notify_all();
    }
    // Called with the mutex released, so the callback can take it. It runs on the strand and
    // delays a posted stop until it returns.
    if (core_->opts.onAcceptError) core_->opts.onAcceptError(failure);
    return;
  }
  backoffMs_ = 0;
  auto c = std::make_shared<Connection>(core_, std::move(sock));
  // A refused connection ends the loop: no further accept is started.
  if (core_->admit(c)) accept();
}

}  // namespace kivo::http::detail
