#include "http/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <string>

#include "http/connection.hpp"
#include "http/listener.hpp"
#include "logging/log.hpp"

namespace kivo::http {

namespace asio = boost::asio;
using detail::Connection;

namespace detail {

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
    evictIdle();
  }
  if (waiting.size() >= opts.maxConnections) {
    acceptPaused = true;  // resumed by connectionDone
    return false;
  }
  return true;
}

void ServerCore::evictIdle() {
  auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Connection> oldest;
  for (const auto& k : conns) {
    if (k->evictable(now) && (!oldest || k->idleSince < oldest->idleSince)) oldest = k;
  }
  if (oldest) {
    oldest->evicting = true;
    oldest->interrupt(false);
  }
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

Server::Server(std::string addr, Handler handler, ServerOptions opts)
    : core_(std::make_unique<detail::ServerCore>(std::move(addr), std::move(handler), opts)),
      listener_(std::make_unique<detail::Listener>(*core_)) {}

Server::~Server() {
  {
    std::lock_guard lk(core_->mu);
    core_->closing = true;
    core_->closingFlag = true;
    if (serving_) listener_->stop();
    else listener_->closeNow();
    // Whatever still runs is ended: blocked reads and writes of handlers fail, so
    // that their workers can be joined.
    for (const auto& c : core_->conns) c->interrupt(true);
    core_->waiting.clear();
    core_->cv.notify_all();
  }
  {
    // Let the interrupted connections and streams end on their own threads (briefly:
    // what remains after that is destroyed with the I/O context).
    std::unique_lock lk(core_->mu);
    if (serving_) core_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return core_->conns.empty(); });
  }
  joinThreads();
}

void Server::joinThreads() {
  // Workers first: a finishing request posts its connection's next step to the I/O
  // threads, which therefore still run.
  core_->workers.stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(core_->mu);
    threads.swap(ioThreads_);
  }
  core_->ioc->stop();
  for (auto& t : threads) t.join();
  std::unordered_set<std::shared_ptr<Connection>> conns;
  std::deque<std::shared_ptr<Connection>> waiting;
  {
    std::lock_guard lk(core_->mu);
    core_->ioStopped = true;
    core_->resumeAccept = nullptr;
    conns.swap(core_->conns);
    waiting.swap(core_->waiting);
  }
  conns.clear();
  waiting.clear();
  // Handlers never run (and the connections and streams they hold) go now, while the
  // rest of the server still exists; the listener's acceptor before its context.
  listener_.reset();
  core_->ioc.reset();
}

Status Server::listen() {
  std::lock_guard lk(core_->mu);
  if (core_->closing) return fail(ErrServerClosed);
  if (listener_->listening()) return ok();
  return listener_->listen();
}

Status Server::serve() {
  std::unique_lock lk(core_->mu);
  if (core_->closing) return fail(ErrServerClosed);
  if (serving_) return fail("http: server already serving");
  if (!listener_->listening()) {
    if (auto r = listener_->listen(); !r) return r;
  }
  serving_ = true;
  core_->resumeAccept = [l = listener_.get()] { l->start(); };
  auto& ioc = *core_->ioc;
  std::size_t n = core_->opts.ioThreads == 0 ? 1 : core_->opts.ioThreads;
  for (std::size_t i = 0; i < n; ++i) {
    ioThreads_.emplace_back([&ioc] {
      // Keeps running while idle, until the server stops the context.
      auto work = asio::make_work_guard(ioc);
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          logging::error("http: I/O loop", {{"err", std::string(e.what())}});
        }
      }
    });
  }
  listener_->start();
  core_->cv.wait(lk, [&] { return core_->closing || core_->acceptError.has_value(); });
  if (core_->closing) return fail(ErrServerClosed);
  return fail(*core_->acceptError);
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
  if (!core_->cv.wait_until(lk, deadline, [&] { return core_->conns.empty(); })) return fail(ErrDeadlineExceeded);
  return ok();
}

std::uint16_t Server::port() const { return listener_ ? listener_->port() : 0; }
const std::string& Server::addr() const { return core_->addr; }

}  // namespace kivo::http
