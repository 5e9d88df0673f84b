// Console stop signals: the first interrupt or termination request cancels a token;
// later ones are ignored until stop() is called.
//
// POSIX: SIGINT and SIGTERM, waited for on a dedicated thread (blockStopSignals must run
// in main before any other thread starts, so every thread inherits the blocked mask).
// Windows: Ctrl+C, Ctrl+Break, console close, log-off and shut-down events.
#pragma once

#include <memory>

#include "core/cancel.hpp"

namespace kivo::app {

void blockStopSignals();

class SignalWatcher {
 public:
  explicit SignalWatcher(CancelToken token);
  ~SignalWatcher();  // stops watching
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::app
