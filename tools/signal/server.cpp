/*
 * Accepts TCP connections, reads one upgrade request from each, checks its token and relays
 * envelopes between WebSocket clients of the same group. State is the shared hub: accept counts a
 * connection and starts an HttpSession, which either refuses it or moves the socket into a
 * WsSession that registers itself in the group map. Sessions are kept alive by the shared_ptr in
 * their pending handlers, while State holds raw pointers, so a session must leave those containers
 * before it dies. Nothing is locked; the handlers must run on one thread, and Stop posts its work
 * there.
 */
#include "server.hpp"

#include <deque>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "logging/log.hpp"
#include "signaling/envelope.hpp"
#include "signaling/token.hpp"

namespace kivo::signal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

std::string trimmed(std::string_view s) {
  // The unsigned char parameter keeps bytes above 127 from turning negative; they match none of
  // these and stay in the text.
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// A claim that is absent, not a string or only whitespace comes back empty, so the caller needs a
// single check for all three.
std::string claimText(const json::object& o, std::string_view name) {
  auto* p = o.if_contains(name);
  return p && p->is_string() ? trimmed(p->get_string()) : std::string();
}

class WsSession;
class HttpSession;

}  // namespace

struct Server::State {
  net::io_context& ioc;
  ServerOptions opts;
  tcp::acceptor acceptor;
  bool stopping = false;
  std::size_t connections = 0;  // HTTP and WebSocket connections open
  // group -> node id -> its connections (a node may briefly hold two while redialling)
  std::unordered_map<std::string, std::unordered_multimap<std::string, WsSession*>> groups;
  std::unordered_set<WsSession*> sessions;
  // Connections whose upgrade request has not been read yet, oldest first, and how
  // many of them each client address holds.
  std::list<HttpSession*> upgrading;
  // An entry is erased when its count reaches zero, so the map holds only addresses with a
  // connection still upgrading.
  std::unordered_map<std::string, std::size_t> upgradingByAddress;
  std::size_t evicting = 0;  // connections closed to make room that have not ended yet

  State(net::io_context& io, ServerOptions o) : ioc(io), opts(std::move(o)), acceptor(io) {}
  void accept(std::shared_ptr<State> self);
  // Closes the oldest upgrading connection that has sent nothing (of `address` when
  // given); false when there is none.
  bool evictSilent(const std::string* address);
};

namespace {

// One WebSocket client. Lives as long as one of its operations is pending.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Server::State> st, tcp::socket&& sock, std::string group, std::string node, std::string remote)
      : st_(std::move(st)), ws_(std::move(sock)), ping_(ws_.get_executor()), group_(std::move(group)),
        node_(std::move(node)), remote_(std::move(remote)) {}

  // Covers a session destroyed without end() having run, such as when its pending handlers are
  // discarded; otherwise the raw pointers in State would dangle. After end() this does nothing.
  ~WsSession() { leave(); }

  void start(http::request<http::empty_body> req) {
    ws_.read_message_max(st_->opts.maxMessage);
    // The values are the handshake timeout, the idle timeout and keep-alive pings. The last is off
    // because schedulePing sends pings itself; the pongs they draw count as activity and keep a
    // quiet but living client inside the idle timeout.
    websocket::stream_base::timeout opt{std::chrono::duration_cast<std::chrono::steady_clock::duration>(st_->opts.requestTimeout),
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(st_->opts.idleTimeout),
                                        false};
    ws_.set_option(opt);
    // Joining waits for the handshake, so other clients cannot queue messages to a stream that is
    // not open yet.
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end(ec);
      self->join();
      self->read();
      self->schedulePing();
    });
  }

  // Does not touch the counters or the maps itself: closing the socket makes the pending read
  // fail, and that read's handler calls end().
  void close() {
    beast::error_code ec;
    ping_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Queues one text message (shared between recipients); drops it when the queue is full.
  void deliver(const std::shared_ptr<const std::string>& msg) {
    if (!joined_) return;
    // The total includes the message being written. With a limit of 1048576 and 1048000 bytes
    // queued, a message of 576 still fits and one of 577 is dropped.
    if (queuedBytes_ + msg->size() > st_->opts.maxQueueBytes) {
      // Only the first drop is logged; writeNext resets the counter once the queue has drained, so
      // each new spell of congestion gives one warning.
      if (dropped_++ == 0)
        logging::warn("send queue full, dropping", {{"group", group_}, {"node", node_}, {"remote", remote_}});
      return;
    }
    queuedBytes_ += msg->size();
    queue_.push_back(msg);
    // A write in progress calls writeNext when it completes, so the queue needs starting only when
    // the stream is idle.
    if (!writing_) writeNext();
  }

  const std::string& node() const { return node_; }

 private:
  void join() {
    joined_ = true;
    st_->groups[group_].emplace(node_, this);
    st_->sessions.insert(this);
    logging::info("client connected", {{"group", group_}, {"node", node_}, {"remote", remote_}});
  }

  void leave() {
    if (!joined_) return;
    joined_ = false;
    auto g = st_->groups.find(group_);
    if (g != st_->groups.end()) {
      // The entry is matched by pointer, not by node id alone: when a node has redialled, erasing
      // by key would also drop its newer connection.
      auto [b, e] = g->second.equal_range(node_);
      for (auto it = b; it != e; ++it) {
        if (it->second == this) {
          g->second.erase(it);
          break;
        }
      }
      if (g->second.empty()) st_->groups.erase(g);
    }
    st_->sessions.erase(this);
  }

  // Reached from a failed handshake or a failed read, not from failed writes, which go through
  // close(). The ended_ flag makes sure the connection is subtracted from the count once.
  void end(beast::error_code ec) {
    if (ended_) return;
    ended_ = true;
    // Saved first because leave() clears joined_; a client whose handshake failed was never logged
    // as connected and gets no disconnect line.
    bool wasJoined = joined_;
    leave();
    ping_.cancel();
    if (wasJoined) {
      logging::info("client disconnected", {{"group", group_}, {"node", node_}, {"remote", remote_}, {"err", ec.message()}});
    }
    if (st_->connections > 0) --st_->connections;
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end(ec);
      // The message is copied out and relayed before the buffer is emptied and the next read
      // starts, so messages of one client are passed on in the order they came.
      self->relay(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  void relay(const std::string& text) {
    auto env = signaling::decodeEnvelope(text);
    if (!env) {
      logging::debug("envelope dropped", {{"node", node_}, {"err", env.error()}});
      return;
    }
    if (!signaling::knownType(env->type)) {
      logging::debug("envelope dropped", {{"node", node_}, {"type", env->type}, {"err", "unknown type"}});
      return;
    }
    // A node speaks only for itself.
    env->fromNodeID = node_;
    auto g = st_->groups.find(group_);
    if (g == st_->groups.end()) return;
    if (env->type == signaling::TypePeerAnnounce) {
      env->toNodeID.clear();
      auto msg = std::make_shared<const std::string>(signaling::encodeEnvelope(*env));
      std::vector<WsSession*> targets;
      // Compares ids, not pointers, so a second connection of the announcing node is skipped as
      // well.
      for (auto& [node, s] : g->second)
        if (node != node_) targets.push_back(s);
      for (auto* s : targets) s->deliver(msg);
      return;
    }
    std::string to = trimmed(env->toNodeID);
    if (to.empty()) return;
    auto [b, e] = g->second.equal_range(to);
    if (b == e) return;
    // Encoded once and shared by the recipients' queues; a node holding two connections gets the
    // message on both.
    auto msg = std::make_shared<const std::string>(signaling::encodeEnvelope(*env));
    std::vector<WsSession*> targets;
    for (auto it = b; it != e; ++it) targets.push_back(it->second);
    for (auto* s : targets) s->deliver(msg);
  }

  void schedulePing() {
    ping_.expires_after(st_->opts.pingInterval);
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      // A flag rather than a counter: if a long write outlasts several intervals, one ping follows
      // it, not a backlog.
      self->pingDue_ = true;
      if (!self->writing_) self->writeNext();
      self->schedulePing();
    });
  }

  // One write at a time: pings and queued messages take turns on the stream.
  void writeNext() {
    if (ended_) return;
    // A due ping goes ahead of queued messages, so a full queue cannot hold it back by more than
    // the write already under way.
    if (pingDue_) {
      pingDue_ = false;
      writing_ = true;
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
        self->writing_ = false;
        if (ec) return self->close();
        self->writeNext();
      });
      return;
    }
    if (queue_.empty()) {
      dropped_ = 0;
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The buffer points into the front message, which therefore stays queued until the handler
    // runs; popping it earlier could free the bytes during the write.
    ws_.async_write(net::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      if (ec) return self->close();
      self->writeNext();
    });
  }

  std::shared_ptr<Server::State> st_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer ping_;
  beast::flat_buffer buf_;
  std::string group_, node_, remote_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool pingDue_ = false;
  bool joined_ = false;
  bool ended_ = false;
};

// The upgrade request: read it, judge the token, then hand the socket to a WsSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Server::State> st, tcp::socket&& sock, std::string address)
      : st_(std::move(st)), stream_(std::move(sock)), address_(std::move(address)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? "unknown" : endpointText(ep);
  }

  // The client's address: what the per-address limit counts.
  static std::string addressOf(const tcp::socket& sock) {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
  }

  void start() {
    // The list iterator stays valid while other entries come and go, so unlist() can remove this
    // one directly. Appending keeps the list in order of arrival.
    place_ = st_->upgrading.insert(st_->upgrading.end(), this);
    listed_ = true;
    ++st_->upgradingByAddress[address_];
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    // One deadline for the whole request: it is not renewed for the second read, so sending a byte
    // at a time gains no extra time. If the first bytes take 9 of 10 seconds, 1 remains for the
    // rest.
    stream_.expires_after(st_->opts.requestTimeout);
    // The first bytes on their own: from then on the connection is no longer silent.
    stream_.async_read_some(buf_.prepare(8 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->done();
      self->buf_.commit(n);
      self->heard_ = true;
      http::async_read(self->stream_, self->buf_, *self->parser_, [self](beast::error_code ec, std::size_t) {
        if (ec) return self->done();
        // From here the connection no longer counts as upgrading and cannot be evicted, though it
        // still counts towards maxConnections.
        self->unlist();
        self->handle(self->parser_->release());
      });
    });
  }

  bool silent() const { return !heard_; }
  const std::string& address() const { return address_; }

  // Closes the connection to make room for a new one; its pending read ends.
  void evict() {
    if (evicted_) return;
    evicted_ = true;
    // The socket closes now but connections drops only when the aborted read reaches done(). Until
    // then evicting makes up the difference, so accept sees the place as free at once.
    ++st_->evicting;
    unlist();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  // Called from several paths; listed_ makes repeats harmless, since place_ is invalid after the
  // erase.
  void unlist() {
    if (!listed_) return;
    listed_ = false;
    st_->upgrading.erase(place_);
    auto it = st_->upgradingByAddress.find(address_);
    if (it != st_->upgradingByAddress.end() && --it->second == 0) st_->upgradingByAddress.erase(it);
  }

  // Ends a connection that did not become a WebSocket. After a hand-over it is not called;
  // WsSession::end gives the place back instead.
  void done() {
    unlist();
    if (evicted_ && st_->evicting > 0) --st_->evicting;
    evicted_ = false;
    if (st_->connections > 0) --st_->connections;
  }

  void refuse(http::status status, std::string body, const char* why) {
    logging::warn("request refused", {{"remote", remote_}, {"status", static_cast<int>(status)}, {"err", why}});
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::move(body) + "\n";
    res->prepare_payload();
    // The handler captures res because the response must outlive the asynchronous write.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      self->stream_.socket().close(ec);
      self->done();
    });
  }

  void handle(http::request<http::empty_body> req) {
    auto target = boost::urls::parse_origin_form(req.target());
    if (!target || target->path() != "/ws") return refuse(http::status::not_found, "not found", "unknown path");
    if (req.method() != http::verb::get || !websocket::is_upgrade(req))
      return refuse(http::status::upgrade_required, "websocket upgrade required", "not an upgrade");
    std::string token;
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    for (auto p : target->params(opt)) {
      // The first "token" parameter decides: if it is empty the request is refused, even when a
      // later one has a value.
      if (p.key == "token") {
        token = trimmed(p.value);
        break;
      }
    }
    if (token.empty()) return refuse(http::status::unauthorized, "unauthorized", "no token");
    auto claims = signaling::verifyHS256(token, st_->opts.secret);
    if (!claims) {
      logging::warn("token refused", {{"remote", remote_}, {"err", claims.error()}});
      return refuse(http::status::unauthorized, "unauthorized", "bad token");
    }
    std::string group = claimText(*claims, "group");
    std::string node = claimText(*claims, "node_id");
    if (group.empty() || node.empty()) {
      logging::warn("token refused", {{"remote", remote_}, {"err", "token lacks group or node_id"}});
      return refuse(http::status::unauthorized, "unauthorized", "bad token");
    }
    // The WebSocket stream runs its own timeouts, so the request deadline must not carry over.
    stream_.expires_never();
    auto ws = std::make_shared<WsSession>(st_, stream_.release_socket(), std::move(group), std::move(node), remote_);
    ws->start(std::move(req));
  }

  std::shared_ptr<Server::State> st_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string address_, remote_;
  std::list<HttpSession*>::iterator place_;  // in st_->upgrading while listed_
  bool listed_ = false;
  bool heard_ = false;
  bool evicted_ = false;
};

}  // namespace

bool Server::State::evictSilent(const std::string* address) {
  for (HttpSession* s : upgrading) {
    if (s->silent() && (!address || s->address() == *address)) {
      // evict() erases this entry from the list being walked, so the loop has to return right
      // after it.
      s->evict();
      return true;
    }
  }
  return false;
}

void Server::State::accept(std::shared_ptr<State> self) {
  acceptor.async_accept(ioc, [self](beast::error_code ec, tcp::socket sock) {
    // Closing the acceptor completes the pending accept with an error; returning here ends the
    // loop instead of accepting again on a closed acceptor.
    if (self->stopping) return;
    if (ec) {
      // Out of descriptors and the like: go on accepting; the error is the kernel's.
      logging::warn("accept failed", {{"err", ec.message()}});
    } else {
      std::string address = HttpSession::addressOf(sock);
      auto held = self->upgradingByAddress.find(address);
      bool room = true;
      if (held != self->upgradingByAddress.end() && held->second >= self->opts.maxUpgradingPerAddress)
        room = self->evictSilent(&address);
      // Runs after the address check so that one eviction can satisfy both limits: at 10000 of
      // 10000 connections, evicting one for the address gives 10000 - 1 = 9999, and no second
      // victim is needed.
      if (room && self->connections - self->evicting >= self->opts.maxConnections) room = self->evictSilent(nullptr);
      if (!room) {
        beast::error_code ignore;
        sock.close(ignore);
      } else {
        ++self->connections;
        std::make_shared<HttpSession>(self, std::move(sock), std::move(address))->start();
      }
    }
    self->accept(self);
  });
}

Result<tcp::endpoint> parseListenAddr(const std::string& addr) {
  // The last colon separates the port, so the colons inside "[::1]:80" stay with the host.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host means loopback, not all interfaces: ":24450" listens on 127.0.0.1. No names
  // other than "localhost" are resolved.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto a = net::ip::make_address(host, ec);
  if (ec) return fail("address " + addr + ": host must be an IP address");
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    // stoul stops at the first character that is not a digit, so "80x" yields 80 with used at 2 of
    // 3 and is rejected here.
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("address " + addr + ": invalid port");
  }
  return tcp::endpoint(a, static_cast<unsigned short>(p));
}

Server::Server(net::io_context& ioc, ServerOptions opts) : st_(std::make_shared<State>(ioc, std::move(opts))) {}

Server::~Server() = default;

Result<tcp::endpoint> Server::Listen() {
  auto ep = parseListenAddr(st_->opts.addr);
  if (!ep) return fail(ep.error());
  beast::error_code ec;
  st_->acceptor.open(ep->protocol(), ec);
  // Has to be set between open and bind to affect the bind. Each step runs only if the ones before
  // it succeeded, so ec keeps the first error.
  if (!ec) st_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) st_->acceptor.bind(*ep, ec);
  if (!ec) st_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen " + st_->opts.addr + ": " + ec.message());
  auto bound = st_->acceptor.local_endpoint(ec);
  if (ec) return fail("listen " + st_->opts.addr + ": " + ec.message());
  st_->accept(st_);
  return bound;
}

void Server::Stop() {
  // The captured st keeps State alive even if the Server is destroyed before this runs. stopping
  // is set before the acceptor closes, so the aborted accept sees it.
  net::post(st_->ioc, [st = st_] {
    st->stopping = true;
    beast::error_code ec;
    st->acceptor.close(ec);
    std::vector<WsSession*> all(st->sessions.begin(), st->sessions.end());
    for (auto* s : all) s->close();
  });
}

}  // namespace kivo::signal
