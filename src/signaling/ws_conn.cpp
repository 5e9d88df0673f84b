/*
 * Offers blocking dial, read and write calls on top of asynchronous Boost.Beast streams. Dial
 * configures the stream and then starts one thread running the connection's io_context; from there
 * each call posts its work to that thread and sleeps on a Waiter until a completion handler sets
 * the result. Stream operations, the deadline and the closed flag stay on that thread and so need
 * no lock. Cancellation, an expired deadline and Close all lead to closeNow, which closes the
 * socket so that pending socket operations fail and wake their callers.
 */
#include "signaling/ws_conn.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signaling/url.hpp"

namespace kivo::signaling {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// A one-shot result handed from the I/O thread to the waiting caller. Held by
// shared_ptr so the I/O thread never touches a waiter the caller has already left.
template <typename T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  T value{};

  // The first result wins; a later one is dropped.
  void set(T v) {
    std::lock_guard lk(mu);
    if (done) return;
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
  T wait() {
    std::unique_lock lk(mu);
    // The predicate covers a result set before the wait began as well as spurious wakeups.
    cv.wait(lk, [&] { return done; });
    // The value is moved out, so each Waiter serves a single wait.
    return std::move(value);
  }
};

Error netError(std::string_view what, const beast::error_code& ec) { return Error(std::string(what) + ": " + ec.message()); }

}  // namespace

struct WSConn::Impl {
  using PlainWS = websocket::stream<beast::tcp_stream>;
  using SecureWS = websocket::stream<ssl::stream<beast::tcp_stream>>;

  // Declared first and so destroyed last, after the resolver, timer and streams that are built on
  // it.
  net::io_context ioc;
  // Keeps run() from returning while nothing is pending, for instance between two reads.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  ssl::context sslCtx{ssl::context::tls_client};
  tcp::resolver resolver{ioc};
  // Dial sets exactly one of plain and secure before the thread starts; socket() and visit() take
  // secure whenever plain is null.
  std::unique_ptr<PlainWS> plain;
  std::unique_ptr<SecureWS> secure;
  net::steady_timer deadline{ioc};
  std::chrono::milliseconds readTimeout{0};  // I/O thread only
  beast::flat_buffer readBuf;                // I/O thread only
  bool closed = false;                       // I/O thread only
  std::atomic<bool> timedOut{false};
  std::thread thread;

  ~Impl() {
    // Closing completes every pending operation, so run() returns once the guard is gone.
    net::post(ioc, [this] { closeNow(); });
    work.reset();
    // When Dial fails during TLS setup there is no thread to join. The posted closeNow is then
    // discarded without running, so it does not matter that a stream may not exist yet.
    if (thread.joinable()) thread.join();
  }

  tcp::socket& socket() {
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*secure).socket();
  }
  template <typename F>
  void visit(F&& f) {
    if (plain) f(*plain);
    else f(*secure);
  }

  // I/O thread only.
  void closeNow() {
    // Several closes can be queued for one connection, for example by a cancelled token and the
    // destructor; the later ones do nothing.
    if (closed) return;
    closed = true;
    beast::error_code ec;
    resolver.cancel();
    deadline.cancel();
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  // I/O thread only: (re)arms the one deadline; when it passes the socket is dropped.
  void armDeadline(std::chrono::milliseconds d) {
    // Setting a new expiry cancels the wait still pending, so re-arming replaces the deadline
    // instead of adding a second one.
    deadline.expires_after(d);
    deadline.async_wait([this](beast::error_code ec) {
      if (ec) return;  // re-armed or cancelled
      // Set before the socket closes, so the caller woken by the resulting error can tell a
      // timeout from other failures.
      timedOut = true;
      closeNow();
    });
  }

  void postClose() {
    net::post(ioc, [this] { closeNow(); });
  }
};

WSConn::WSConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping the last reference to Impl closes the socket and joins the I/O thread.
WSConn::~WSConn() = default;

namespace {

// Shared by the caller and the dial's handlers, which keeps res alive while the handshake writes
// to it. stage is written before done is set and read after the wait, so the Waiter's mutex orders
// the two.
struct DialState {
  std::shared_ptr<Waiter<beast::error_code>> done = std::make_shared<Waiter<beast::error_code>>();
  std::string stage;
  websocket::response_type res;
};

}  // namespace

Result<std::shared_ptr<WSConn>> WSConn::Dial(const std::string& wsURL, const TLSOptions& tls,
                                             std::chrono::milliseconds timeout, const CancelToken& token,
                                             std::size_t maxMessage) {
  auto target = parseWSURL(wsURL);
  if (!target) return fail(target.error());
  auto impl = std::make_shared<Impl>();
  Impl* p = impl.get();

  if (target->tls) {
    beast::error_code ec;
    if (tls.caFile.empty()) p->sslCtx.set_default_verify_paths(ec);
    else p->sslCtx.load_verify_file(tls.caFile, ec);
    if (ec) return fail(netError("tls trust store", ec));
    // Must precede creating the stream: OpenSSL copies the verify mode from the context when the
    // SSL object is made.
    p->sslCtx.set_verify_mode(ssl::verify_peer);
    p->secure = std::make_unique<Impl::SecureWS>(p->ioc, p->sslCtx);
    SSL* s = p->secure->next_layer().native_handle();
    beast::error_code aec;
    net::ip::make_address(target->host, aec);
    if (aec) {
      // A host name: send it as SNI and require the certificate to name it.
      SSL_set_tlsext_host_name(s, target->host.c_str());
      if (SSL_set1_host(s, target->host.c_str()) != 1) return fail("tls: cannot set host name to verify");
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), target->host.c_str()) != 1) {
      return fail("tls: cannot set address to verify");
    }
  } else {
    p->plain = std::make_unique<Impl::PlainWS>(p->ioc);
  }
  p->visit([&](auto& ws) {
    ws.read_message_max(maxMessage);
    // Beast's own handshake and idle timeouts are off; the one deadline timer bounds the whole
    // dial and later each read.
    websocket::stream_base::timeout opt{websocket::stream_base::none(), websocket::stream_base::none(), false};
    ws.set_option(opt);
    // Every ping renews the read deadline; the stream itself answers with a pong that
    // carries the ping's data.
    ws.control_callback([p](websocket::frame_type kind, beast::string_view) {
      // Beast processes control frames only during a read, so Read has already set readTimeout
      // when this runs.
      if (kind == websocket::frame_type::ping) p->armDeadline(p->readTimeout);
    });
  });

  p->thread = std::thread([p] { p->ioc.run(); });
  std::weak_ptr<Impl> weak = impl;
  // The weak pointer lets the callback stay registered without keeping the connection alive.
  auto cb = token.onCancel([weak] {
    if (auto i = weak.lock()) i->postClose();
  });

  auto st = std::make_shared<DialState>();
  auto finish = [p, st](const char* stage, beast::error_code ec) {
    // Left armed, the dial deadline would later drop the open connection. After a failure it is
    // cancelled by closeNow at the latest when Impl is destroyed.
    if (!ec) p->deadline.cancel();
    st->stage = stage;
    st->done->set(ec);
  };
  net::post(p->ioc, [p, st, finish, t = *target, timeout] {
    // A token that ended early may have had its close run before this step.
    if (p->closed) return finish("dial", net::error::operation_aborted);
    p->armDeadline(timeout);
    p->resolver.async_resolve(t.host, t.port, [p, st, finish, t](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return finish("dial", ec);
      net::async_connect(p->socket(), results, [p, st, finish, t](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return finish("dial", ec);
        auto wsHandshake = [p, st, finish, t] {
          p->visit([&](auto& ws) {
            ws.async_handshake(st->res, t.hostHeader, t.target, [st, finish](beast::error_code ec) {
              finish("websocket handshake", ec);
            });
          });
        };
        if (!p->secure) return wsHandshake();
        p->secure->next_layer().async_handshake(ssl::stream_base::client, [finish, wsHandshake](beast::error_code ec) {
          if (ec) return finish("tls handshake", ec);
          wsHandshake();
        });
      });
    });
  });
  beast::error_code ec = st->done->wait();
  token.removeCallback(cb);
  if (ec) {
    if (token.cancelled() && !p->timedOut) return fail(*token.err());
    // stage names the step that was cut off, as in "tls handshake: i/o timeout".
    if (p->timedOut) return fail(st->stage + ": i/o timeout");
    // Only a declined upgrade has a real response; otherwise res holds its default status.
    if (ec == websocket::error::upgrade_declined)
      return fail("websocket: bad handshake (HTTP status " + std::to_string(st->res.result_int()) + ")");
    return fail(netError(st->stage, ec));
  }
  return std::shared_ptr<WSConn>(new WSConn(std::move(impl)));
}

Result<std::string> WSConn::Read(std::chrono::milliseconds readTimeout, const CancelToken& token) {
  Impl* p = impl_.get();
  using Outcome = std::pair<beast::error_code, std::string>;
  auto done = std::make_shared<Waiter<Outcome>>();
  std::weak_ptr<Impl> weak = impl_;
  auto cb = token.onCancel([weak] {
    if (auto i = weak.lock()) i->postClose();
  });
  net::post(p->ioc, [p, done, readTimeout] {
    if (p->closed) return done->set({net::error::not_connected, {}});
    p->readTimeout = readTimeout;
    p->armDeadline(readTimeout);
    p->visit([&](auto& ws) {
      ws.async_read(p->readBuf, [p, done](beast::error_code ec, std::size_t) {
        // Between reads no ping is processed to renew the deadline, so leaving it armed would drop
        // a connection whose caller is merely busy.
        p->deadline.cancel();
        std::string text = beast::buffers_to_string(p->readBuf.data());
        // async_read appends to the buffer, so without this the next message would come back with
        // this one in front.
        p->readBuf.consume(p->readBuf.size());
        done->set({ec, std::move(text)});
      });
    });
  });
  auto [ec, text] = done->wait();
  token.removeCallback(cb);
  if (!ec) return std::move(text);
  // Closing on cancellation surfaces as a plain socket error, so the token is asked first to
  // report the real cause.
  if (token.cancelled()) return fail(*token.err());
  // timedOut is never reset: after one timeout, later reads report it too unless their token has
  // ended.
  if (p->timedOut) return fail("read: i/o timeout");
  return fail(netError("read", ec));
}

Status WSConn::Write(const std::string& text) {
  Impl* p = impl_.get();
  auto done = std::make_shared<Waiter<beast::error_code>>();
  // async_write does not copy its data; the handler's share of buf keeps the text alive until the
  // write completes.
  auto buf = std::make_shared<std::string>(text);
  net::post(p->ioc, [p, done, buf] {
    if (p->closed) return done->set(net::error::not_connected);
    p->visit([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(*buf), [done, buf](beast::error_code ec, std::size_t) { done->set(ec); });
    });
  });
  // A stalled write ends only when the socket fails or is closed, be it by Close or by a
  // concurrent read's deadline or cancellation.
  if (auto ec = done->wait()) return fail(netError("write", ec));
  return ok();
}

// Only queues the close, so it can return before the socket is down.
void WSConn::Close() { impl_->postClose(); }

}  // namespace kivo::signaling
