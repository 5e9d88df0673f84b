/*
 * Passes channel events to the installed callbacks or queues them in kept_, which deliver, flush
 * and silence share under mu_. An event goes straight through when callbacks exist and the queue
 * is empty; otherwise it waits for flush, which keeps the order.
 */
#include "mesh/rtc/channel_events.hpp"

#include <utility>

namespace kivo::mesh::rtc::detail {

void ChannelEvents::open() { deliver(Kind::Open, {}); }
void ChannelEvents::message(std::span<const std::uint8_t> data) { deliver(Kind::Message, data); }
void ChannelEvents::bufferedAmountLow() { deliver(Kind::BufferedLow, {}); }
void ChannelEvents::closed() { deliver(Kind::Close, {}); }

void ChannelEvents::deliver(Kind kind, std::span<const std::uint8_t> data) {
  std::shared_ptr<const DataChannel::Callbacks> cbs;
  {
    std::lock_guard lk(mu_);
    if (silenced_ || closed_) return;
    if (kind == Kind::Open) {
      if (opened_) return;
      opened_ = true;
    }
    // Set before queuing, so later events are refused, while those already in kept_ are still
    // flushed.
    if (kind == Kind::Close) closed_ = true;
    if (!cbs_ || !kept_.empty()) {
      // Nobody listens yet, or earlier events still wait: keep this one behind them.
      // A low-buffer signal before anyone listens means nothing to a later listener.
      if (!cbs_ && kind == Kind::BufferedLow) return;
      // Copies the bytes, because the caller's span need not outlive this call.
      kept_.push_back(Event{kind, std::vector<std::uint8_t>(data.begin(), data.end())});
      return;
    }
    cbs = cbs_;
  }
  invoke(*cbs, kind, data);
}

bool ChannelEvents::install(DataChannel::Callbacks cbs) {
  auto fresh = std::make_shared<const DataChannel::Callbacks>(std::move(cbs));
  std::shared_ptr<const DataChannel::Callbacks> old;
  bool pending = false;
  {
    std::lock_guard lk(mu_);
    if (silenced_) return false;
    // Callbacks with empty functions count as a listener too: invoke skips their events, and those
    // are gone.
    old = std::exchange(cbs_, std::move(fresh));
    pending = !kept_.empty();
  }
  // `old` (and whatever its callbacks hold) is released here, outside the lock.
  return pending;
}

void ChannelEvents::flush() {
  for (;;) {
    std::shared_ptr<const DataChannel::Callbacks> cbs;
    Event ev;
    {
      // Locks anew for each event, so a callback may itself call install() or silence(), and the
      // next event obeys the change.
      std::lock_guard lk(mu_);
      if (silenced_ || !cbs_ || kept_.empty()) return;
      ev = std::move(kept_.front());
      kept_.pop_front();
      cbs = cbs_;
    }
    invoke(*cbs, ev.kind, ev.data);
  }
}

void ChannelEvents::silence() {
  // Declared before the lock scope so that the callbacks' captures are destroyed after mu_ is
  // released.
  std::shared_ptr<const DataChannel::Callbacks> old;
  std::deque<Event> kept;
  {
    std::lock_guard lk(mu_);
    silenced_ = true;
    old = std::move(cbs_);
    kept.swap(kept_);
  }
}

void ChannelEvents::invoke(const DataChannel::Callbacks& cbs, Kind kind, std::span<const std::uint8_t> data) {
  switch (kind) {
    case Kind::Open:
      if (cbs.onOpen) cbs.onOpen();
      break;
    case Kind::Message:
      if (cbs.onMessage) cbs.onMessage(data);
      break;
    case Kind::BufferedLow:
      if (cbs.onBufferedAmountLow) cbs.onBufferedAmountLow();
      break;
    case Kind::Close:
      if (cbs.onClose) cbs.onClose();
      break;
  }
}

}  // namespace kivo::mesh::rtc::detail
