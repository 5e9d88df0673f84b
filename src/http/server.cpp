#include "http/server.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <tuple>

#include "http/connection.hpp"
#include "http/listener.hpp"
#include "logging/log.hpp"

namespace kivo::http {

namespace asio = boost::asio;
using detail::Connection;

namespace detail {

bool ServerCore::runRequest(std::function<void()> job) {
  {
    std::lock_guard lk(mu);
    if (ended) return false;
    ++running;
  }
  // The job holds the core: a handler that outlives the server's bounded wait for it
  // still finds its handler (and whatever that holds) in place.
  bool queued = rt.workers().submit([self = shared_from_this(), job = std::move(job)] {
    job();
    std::lock_guard lk(self->mu);
    --self->running;
    self->cv.notify_all();
  });
  if (!queued) {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
  return queued;
}

bool ServerCore::admit(const std::shared_ptr<Connection>& c) {
  std::lock_guard lk(mu);
  if (closing) return false;  // the socket closes with c
  if (conns.size() < opts.maxConnections) {
    conns.insert(c);
    c->start();
  } else {
    // At the cap the new connection waits for a place. An idle keep-alive connection
    // (or one that has not managed to send a request for a while) gives up its place:
    // clients expect those to close at any time, and otherwise a few hundred idle
    // clients would lock everyone else out.
    waiting.push_back(c);
    makeRoom();
  }
  if (waiting.size() >= opts.maxConnections) {
    acceptPaused = true;  // resumed by connectionDone
    return false;
  }
  return true;
}

void ServerCore::makeRoom() {
  if (waiting.empty() || closing) return;
  const auto now = std::chrono::steady_clock::now();
  // One place for each waiting connection, less those already being closed for one.
  std::size_t closingForRoom = 0;
  std::vector<std::tuple<int, std::chrono::steady_clock::time_point, Connection*>> candidates;
  for (const auto& k : conns) {
    if (k->evicting && k->phase == Connection::Phase::Reading) ++closingForRoom;
    else if (auto rank = k->evictionRank(now)) candidates.emplace_back(*rank, k->idleSince, k.get());
  }
  const std::size_t want = waiting.size() > closingForRoom ? waiting.size() - closingForRoom : 0;
  const std::size_t n = std::min(want, candidates.size());
  // The most readily evicted first (silent ones), the longest idle among equals.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end());
  for (std::size_t i = 0; i < n; ++i) {
    Connection* k = std::get<2>(candidates[i]);
    k->evicting = true;
    k->interrupt(false);
  }
  if (n < want) armRoomTimer();
}

void ServerCore::armRoomTimer() {
  if (roomTimerArmed) return;
  if (!roomTimer) roomTimer = std::make_unique<asio::steady_timer>(rt.io());
  roomTimerArmed = true;
  roomTimer->expires_after(std::chrono::milliseconds(100));
  roomTimer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu);
    self->roomTimerArmed = false;
    self->makeRoom();
  });
}

void ServerCore::connectionDone(const std::shared_ptr<Connection>& c) {
  std::lock_guard lk(mu);
  conns.erase(c);
  if (!closing && !waiting.empty() && conns.size() < opts.maxConnections) {
    auto next = std::move(waiting.front());
    waiting.pop_front();
    conns.insert(next);
    next->start();
  }
  if (acceptPaused && !closing && waiting.size() < opts.maxConnections) {
    acceptPaused = false;
    if (resumeAccept) resumeAccept();
  }
  cv.notify_all();
}

}  // namespace detail

Server::Server(Runtime& rt, std::string addr, Handler handler, ServerOptions opts)
    : Server(nullptr, &rt, std::move(addr), std::move(handler), opts) {}

Server::Server(std::string addr, Handler handler, ServerOptions opts)
    : Server(std::make_unique<Runtime>(), nullptr, std::move(addr), std::move(handler), opts) {}

Server::Server(std::unique_ptr<Runtime> own, Runtime* rt, std::string addr, Handler handler, ServerOptions opts)
    : ownRuntime_(std::move(own)),
      core_(std::make_shared<detail::ServerCore>(rt ? *rt : *ownRuntime_, std::move(addr), std::move(handler), opts)),
      listener_(std::make_shared<detail::Listener>(core_)) {}

Server::~Server() {
  // Handlers still running give up their long work; what they are doing now is
  // bounded by stopGrace below.
  core_->requests.cancel();
  std::unique_lock lk(core_->mu);
  core_->closing = true;
  core_->closingFlag = true;
  core_->ended = true;
  if (serving_) listener_->stop();
  else listener_->closeNow();
  core_->resumeAccept = nullptr;
  core_->roomTimer.reset();  // cancels a pending look; its handler finds the core gone or closing
  core_->roomTimerArmed = false;
  // Whatever still runs is ended: blocked reads and writes of handlers fail.
  for (const auto& c : core_->conns) c->interrupt(true);
  core_->waiting.clear();
  core_->cv.notify_all();
  // Let the interrupted connections and streams end on their own (briefly: what
  // remains after that goes with the runtime's queued work), and the listener close
  // its port.
  const auto grace = std::chrono::steady_clock::now() + core_->opts.stopGrace;
  core_->cv.wait_until(lk, grace, [&] { return core_->conns.empty() && (!serving_ || listener_->stopped()); });
  // The handler may reach objects that go right after the server: every request
  // already on a worker ends first. They were cancelled above; one that does not end
  // within the grace period is not waited for without limit (a stop must end): it
  // keeps the core and the handler alive until it returns, and is reported.
  if (!core_->cv.wait_until(lk, grace, [&] { return core_->running == 0; })) {
    logging::error("http: requests still running after shutdown",
                   {{"addr", core_->addr}, {"running", static_cast<std::int64_t>(core_->running)}});
  }
  // Connections still open hold the core; it no longer holds them. Sockets must go
  // before the I/O context they belong to: what the runtime still has queued holds
  // the rest, and goes with it.
  auto conns = std::move(core_->conns);
  lk.unlock();
  conns.clear();
  listener_.reset();
  if (ownRuntime_) ownRuntime_->stop();
}

Status Server::listen() {
  std::lock_guard lk(core_->mu);
  if (core_->closing) return fail(ErrServerClosed);
  if (listener_->listening()) return ok();
  return listener_->listen();
}

Status Server::start() {
  std::lock_guard lk(core_->mu);
  if (core_->closing) return fail(ErrServerClosed);
  if (serving_) return fail("http: server already serving");
  if (!listener_->listening()) {
    if (auto r = listener_->listen(); !r) return r;
  }
  serving_ = true;
  core_->resumeAccept = [weak = std::weak_ptr<detail::Listener>(listener_)] {
    if (auto l = weak.lock()) l->start();
  };
  listener_->start();
  return ok();
}

Status Server::serve() {
  if (auto st = start(); !st) return st;
  std::unique_lock lk(core_->mu);
  core_->cv.wait(lk, [&] { return core_->closing || core_->acceptError.has_value(); });
  if (core_->acceptError) return fail(*core_->acceptError);
  return fail(ErrServerClosed);
}

Status Server::shutdown(CancelToken::Clock::time_point deadline) {
  std::unique_lock lk(core_->mu);
  if (!core_->closing) {
    core_->closing = true;
    core_->closingFlag = true;
    if (serving_) listener_->stop();
    else listener_->closeNow();
    core_->cv.notify_all();
  }
  // Idle keep-alive connections close now; busy ones close after their response;
  // taken-over connections (WebSocket streams) are ended so their handlers return.
  for (const auto& c : core_->conns) c->interrupt(false);
  core_->waiting.clear();  // never started: their sockets close
  if (!core_->cv.wait_until(lk, deadline, [&] { return core_->conns.empty(); })) {
    // Requests still running are told to give up now rather than when the server goes.
    lk.unlock();
    core_->requests.cancel();
    return fail(ErrDeadlineExceeded);
  }
  return ok();
}

std::uint16_t Server::port() const { return listener_->port(); }
const std::string& Server::addr() const { return core_->addr; }

}  // namespace kivo::http
