// An in-memory signaling server for mesh tests: every node gets a Link; envelopes and
// announces are delivered on one relay thread, in order, like a real link's reading
// thread. A filter can drop envelopes on the way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "signaling/link.hpp"

namespace kivo::mesh::testing {

// Every delivery is a closure in q_, run one at a time by the relay thread. Handlers are copied
// out under a lock and called with none held, so they may send or bind again. Nodes keep a plain
// reference to this object and must not send after it is destroyed.
class FakeSignal {
 public:
  class Node;

  FakeSignal() : relay_([this] { loop(); }) {}
  ~FakeSignal() {
    {
      // Set under the lock so the relay thread cannot miss it between testing its condition and
      // going to sleep.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    relay_.join();
  }

  // Only a weak reference is kept, so the caller must hold the result to stay reachable. Linking
  // the same id again replaces the earlier node.
  std::shared_ptr<Node> link(const std::string& nodeID) {
    auto n = std::make_shared<Node>(*this, nodeID);
    std::lock_guard lk(mu_);
    nodes_[nodeID] = n;
    return n;
  }

  // Returns false to drop the envelope.
  void setFilter(std::function<bool(const signaling::Envelope&)> f) {
    std::lock_guard lk(mu_);
    filter_ = std::move(f);
  }

  // Delivers `from`'s announce to every other node.
  void announce(const std::string& from, const std::string& name = "", std::int64_t type = 0) {
    enqueue([this, from, name, type] {
      // Copied when the job runs, not when it is queued, so nodes linked in between also hear the
      // announce.
      std::map<std::string, std::weak_ptr<Node>> nodes;
      {
        std::lock_guard lk(mu_);
        nodes = nodes_;
      }
      for (auto& [id, w] : nodes) {
        auto n = w.lock();
        if (!n || id == from) continue;
        signaling::PeerAnnounceHandler h;
        {
          std::lock_guard lk(n->mu_);
          h = n->announce_;
        }
        if (h) h(from, name, type);
      }
    });
  }

  // Waits until everything queued so far has been delivered.
  void settle() {
    // Works by queueing a marker behind the existing jobs. Jobs added later, even by a handler,
    // are not waited for. Calling this from a handler would deadlock, as the relay thread would
    // wait for itself.
    std::mutex m;
    std::condition_variable c;
    bool done = false;
    enqueue([&] {
      // Held through the notify: the waiter owns m and c on its stack and must not return while
      // they are in use.
      std::lock_guard lk(m);
      done = true;
      c.notify_all();
    });
    std::unique_lock lk(m);
    c.wait(lk, [&] { return done; });
  }

  class Node final : public signaling::Link {
   public:
    Node(FakeSignal& sig, std::string id) : sig_(sig), id_(std::move(id)) {}
    void SetPeerAnnounceHandler(signaling::PeerAnnounceHandler fn) override {
      std::lock_guard lk(mu_);
      announce_ = std::move(fn);
    }
    std::function<void()> Bind(std::string_view remote, signaling::EnvelopeHandler handler) override {
      std::string id(text::trimSpace(remote));
      auto entry = std::make_shared<signaling::EnvelopeHandler>(std::move(handler));
      {
        std::lock_guard lk(mu_);
        routes_[id] = entry;
      }
      // Removes the route only if it is still this binding's own. After a second Bind for the same
      // remote, the first closure does nothing.
      return [this, id, mine = std::weak_ptr<signaling::EnvelopeHandler>(entry)] {
        std::lock_guard lk(mu_);
        auto it = routes_.find(id);
        if (it != routes_.end() && it->second == mine.lock()) routes_.erase(it);
      };
    }
    Status Send(signaling::Envelope env) override {
      // The sender's id is always overwritten, since the receiver looks up its route by it.
      // Success is returned even if the envelope is then dropped.
      env.fromNodeID = id_;
      sig_.route(std::move(env));
      return ok();
    }
    Status WaitConnected(const CancelToken&) override { return ok(); }
    // Counted, not relayed: tests announce explicitly, so the order stays theirs.
    void AnnounceNow() override { ++announcedNow; }
    std::atomic<int> announcedNow{0};

   private:
    friend class FakeSignal;
    FakeSignal& sig_;
    const std::string id_;
    std::mutex mu_;
    signaling::PeerAnnounceHandler announce_;
    // Shared entries keep a handler alive while it runs, even if it is unbound during the call.
    std::map<std::string, std::shared_ptr<signaling::EnvelopeHandler>> routes_;
  };

 private:
  void route(signaling::Envelope env) {
    {
      std::lock_guard lk(mu_);
      // Runs on the sending thread with mu_ held, so a filter that sends or announces would
      // deadlock.
      if (filter_ && !filter_(env)) return;
    }
    enqueue([this, env = std::move(env)] {
      std::shared_ptr<Node> to;
      {
        std::lock_guard lk(mu_);
        if (auto it = nodes_.find(env.toNodeID); it != nodes_.end()) to = it->second.lock();
      }
      if (!to) return;
      std::shared_ptr<signaling::EnvelopeHandler> h;
      {
        std::lock_guard lk(to->mu_);
        // Delivered only if the receiver has bound the sender's id; otherwise the envelope
        // vanishes silently.
        if (auto it = to->routes_.find(env.fromNodeID); it != to->routes_.end()) h = it->second;
      }
      if (h && *h) (*h)(env);
    });
  }

  void enqueue(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        // An empty queue here means stop_ is set. Jobs still queued at shutdown are therefore run
        // before the thread ends.
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::map<std::string, std::weak_ptr<Node>> nodes_;
  std::function<bool(const signaling::Envelope&)> filter_;
  // Declared last so that the mutex, condition and queue are constructed before the thread starts
  // using them.
  std::thread relay_;
};

}  // namespace kivo::mesh::testing
