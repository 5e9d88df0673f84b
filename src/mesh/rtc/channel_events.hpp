// ChannelEvents: hands a data channel's events to its callbacks in order, keeping those
// that happen before the first DataChannel::setCallbacks until it comes.
//
// Shared by the backends. The event methods and flush() run on the backend's callback
// thread only (one at a time, so no event overtakes a flush); install() and silence()
// may be called from any thread. No lock is held while a callback runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "mesh/rtc/rtc.hpp"

namespace kivo::mesh::rtc::detail {

class ChannelEvents {
 public:
  // Callback thread. open() and closed() pass on only their first call.
  void open();
  void message(std::span<const std::uint8_t> data);
  void bufferedAmountLow();
  void closed();

  // Any thread. Returns true when kept events wait for the new callbacks: the caller
  // must then run flush() on the callback thread.
  bool install(DataChannel::Callbacks cbs);
  // Callback thread: delivers the kept events.
  void flush();
  // Any thread: from now on nothing is delivered, and the callbacks are released. A
  // callback already running on the callback thread may still finish; the caller
  // synchronises with that thread when it must wait for it.
  void silence();

 private:
  enum class Kind { Open, Message, BufferedLow, Close };
  struct Event {
    Kind kind;
    std::vector<std::uint8_t> data;
  };

  void deliver(Kind kind, std::span<const std::uint8_t> data);
  static void invoke(const DataChannel::Callbacks& cbs, Kind kind, std::span<const std::uint8_t> data);

  std::mutex mu_;
  std::shared_ptr<const DataChannel::Callbacks> cbs_;  // guarded by mu_
  std::deque<Event> kept_;                             // guarded by mu_
  bool silenced_ = false;                              // guarded by mu_
  bool opened_ = false;                                // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
};

}  // namespace kivo::mesh::rtc::detail
