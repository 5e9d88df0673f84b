#include "uievents/hub.hpp"

namespace kivo::uievents {

bool Queue::offer(const std::shared_ptr<const Message>& m) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (closed_ || count_ == subBuffer) return false;
    ring_[(head_ + count_) % subBuffer] = m;
    ++count_;
    wake = waiters_ > 0;  // a reader only waits on an empty queue
  }
  if (wake) cv_.notify_one();
  return true;
}

void Queue::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& slot : ring_) slot.reset();
    count_ = 0;
  }
  cv_.notify_all();
}

void Queue::wake() {
  {
    std::lock_guard lk(mu_);
    ++wakes_;
  }
  cv_.notify_all();
}

Queue::Pop Queue::tryPop(std::shared_ptr<const Message>& out) {
  std::lock_guard lk(mu_);
  if (closed_) return Pop::Closed;
  if (count_ == 0) return Pop::Timeout;
  out = std::move(ring_[head_]);
  head_ = (head_ + 1) % subBuffer;
  --count_;
  return Pop::Message;
}

Queue::Pop Queue::pop(std::shared_ptr<const Message>& out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  ++waiters_;
  bool ready = cv_.wait_until(lk, deadline, [&] { return closed_ || count_ > 0; });
  --waiters_;
  if (!ready) return Pop::Timeout;
  if (closed_) return Pop::Closed;
  out = std::move(ring_[head_]);
  head_ = (head_ + 1) % subBuffer;
  --count_;
  return Pop::Message;
}

Queue::Pop Queue::pop(std::shared_ptr<const Message>& out, std::chrono::steady_clock::time_point deadline,
                      const CancelToken& token) {
  // The callback may outlive this call (it can be running on the cancelling thread
  // while we return), so it holds only a weak reference to the queue.
  std::weak_ptr<Queue> weak = weak_from_this();
  auto id = token.onCancel([weak] {
    if (auto q = weak.lock()) q->wake();
  });
  Pop result;
  {
    std::unique_lock lk(mu_);
    ++waiters_;
    bool ready = cv_.wait_until(lk, deadline, [&] { return closed_ || count_ > 0 || token.cancelled(); });
    --waiters_;
    if (!ready) {
      result = Pop::Timeout;
    } else if (closed_ || count_ == 0) {
      result = Pop::Closed;  // closed, or the token ended
    } else {
      out = std::move(ring_[head_]);
      head_ = (head_ + 1) % subBuffer;
      --count_;
      result = Pop::Message;
    }
  }
  token.removeCallback(id);
  return result;
}

bool Queue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t Queue::size() const {
  std::lock_guard lk(mu_);
  return count_;
}

std::shared_ptr<Hub> Hub::New() { return std::shared_ptr<Hub>(new Hub()); }

Subscription Hub::Subscribe() {
  auto q = std::make_shared<Queue>();
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    subs_.emplace(id, q);
    count_.store(subs_.size(), std::memory_order_relaxed);
  }
  std::weak_ptr<Hub> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  Subscription s;
  s.id = id;
  s.queue = q;
  s.cancel = [weak, q, id, once] {
    std::call_once(*once, [&] {
      if (auto hub = weak.lock()) {
        hub->unsubscribe(id);
      } else {
        q->close();
      }
    });
  };
  return s;
}

void Hub::unsubscribe(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  // Closed under mu_: a Publish running now either offered before this point or no
  // longer sees the queue.
  it->second->close();
  subs_.erase(it);
  count_.store(subs_.size(), std::memory_order_relaxed);
}

void Hub::Publish(const Event& event) {
  // Without subscribers there is nothing to encode.
  if (count_.load(std::memory_order_relaxed) == 0) return;
  auto m = std::make_shared<const Message>(Message{event, event.json()});
  std::lock_guard lk(mu_);
  for (auto& [id, q] : subs_) q->offer(m);  // a full queue drops the event for that subscriber
}

std::size_t Hub::subscribers() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

}  // namespace kivo::uievents
