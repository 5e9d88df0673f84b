// The UI event hub: an in-process fan-out of small change events to the local UI.
//
// Publishers (store commits, the session manager, replication progress) call Publish,
// which never waits: each subscriber has a queue of subBuffer (64) events, and an event
// that finds a subscriber's queue full is dropped for that subscriber only, silently.
// A subscriber (one UI event stream) takes events from its Queue with pop, which blocks
// until an event arrives, a deadline passes, a cancellation token ends, or the
// subscription is cancelled (the queue is closed).
//
// Event::json gives the exact text sent to the UI: one compact JSON object with its
// members in a fixed order, empty strings, false and zero left out, and a line feed.
//
// Thread-safety: Hub, Queue and the cancel function of a Subscription may be used from
// any thread. The hub's mutex is held only while offering an event to each queue (a
// constant amount of work per subscriber); a queue's own mutex is taken inside it, never
// the other way round. Cancel may run concurrently with Publish: a queue is never
// offered an event after it has been closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <condition_variable>

#include "core/cancel.hpp"

namespace kivo::uievents {

inline constexpr std::size_t subBuffer = 64;

// Event kinds and actions.
inline constexpr const char* TypeObject = "object";
inline constexpr const char* TypeBucket = "bucket";
inline constexpr const char* TypeDevice = "device";
inline constexpr const char* TypeReplication = "replication";
inline constexpr const char* ActionPut = "put";
inline constexpr const char* ActionDelete = "delete";
inline constexpr const char* ActionProgress = "progress";
inline constexpr const char* ActionComplete = "complete";

// One UI event. JSON members: type, action, bucket, key, deleted, version_id,
// content_hash, size, received (all but type omitted when empty, false or zero).
struct Event {
  std::string Type{};
  std::string Action{};
  std::string Bucket{};  // the bucket's display name (or its id when it has no row)
  std::string Key{};
  bool Deleted = false;
  std::string VersionID{};
  std::string ContentHash{};
  std::int64_t Size = 0;
  std::int64_t Received = 0;

  // The message text: compact JSON followed by a line feed. <, > and & are written as
  // \u003c, \u003e, \u0026 and invalid UTF-8 as \ufffd, as the usual JSON encoders do.
  std::string json() const;

  bool operator==(const Event&) const = default;
};

// A published event with its message text, encoded once for all subscribers.
struct Message {
  Event event;
  std::string text;  // event.json()
};

// One subscriber's queue of at most subBuffer messages.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  enum class Pop { Message, Timeout, Closed };

  // Waits until a message is queued (Pop::Message, stored in out), `deadline` passes
  // (Pop::Timeout), or the queue is closed (Pop::Closed; messages still queued at
  // close are dropped).
  Pop pop(std::shared_ptr<const Message>& out, std::chrono::steady_clock::time_point deadline);
  // As above, and also returns Pop::Closed when `token` ends.
  Pop pop(std::shared_ptr<const Message>& out, std::chrono::steady_clock::time_point deadline,
          const CancelToken& token);
  // The same without waiting: Pop::Timeout when nothing is queued.
  Pop tryPop(std::shared_ptr<const Message>& out);

  bool closed() const;
  std::size_t size() const;

 private:
  friend class Hub;
  bool offer(const std::shared_ptr<const Message>& m);  // false when full or closed
  void close();
  void wake();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Message> ring_[subBuffer];  // guarded by mu_
  std::size_t head_ = 0;                            // guarded by mu_
  std::size_t count_ = 0;                           // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  std::uint64_t wakes_ = 0;                         // guarded by mu_
  int waiters_ = 0;                                 // readers blocked in pop; guarded by mu_
};

// What Subscribe hands out: the queue to read and the function that ends the
// subscription. cancel may be called any number of times, from any thread; the first
// call removes the subscriber and closes its queue, later calls do nothing.
struct Subscription {
  std::uint64_t id = 0;
  std::shared_ptr<Queue> queue;
  std::function<void()> cancel;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // A hub with no subscribers.
  static std::shared_ptr<Hub> New();

  // Registers a subscriber under the next id (0, 1, 2, ...) with an empty queue.
  Subscription Subscribe();

  // Offers the event to every subscriber without waiting; a full queue drops it.
  void Publish(const Event& event);

  std::size_t subscribers() const;
  // Whether anyone listens now, without the lock: a publisher skips building an event
  // nobody would receive (a catch-up publishes one per version applied).
  bool listened() const { return count_.load(std::memory_order_relaxed) != 0; }

 private:
  Hub() = default;
  void unsubscribe(std::uint64_t id);

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Queue>> subs_;  // guarded by mu_
  std::uint64_t next_ = 0;                                 // guarded by mu_
  std::atomic<std::size_t> count_{0};                      // subs_.size(), read without mu_
};

}  // namespace kivo::uievents
