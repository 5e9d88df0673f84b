/*
 * Turns SIGINT and SIGTERM into a cancelled token by collecting them on one thread instead of in a
 * signal handler. The mask from blockStopSignals keeps both pending until sigtimedwait takes them,
 * and an atomic flag tells the loop to end.
 */
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/signals.hpp"

namespace kivo::app {

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct SignalWatcher::Impl {
  std::atomic<bool> stopping{false};
  std::thread thread;
};

SignalWatcher::SignalWatcher(CancelToken token) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get(), token] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // 200 ms, roughly the longest stop() waits in join().
    timespec tick{0, 200 * 1000 * 1000};
    while (!impl->stopping.load()) {
      // A short timeout lets stop() end the thread without another signal.
      if (sigtimedwait(&set, nullptr, &tick) > 0) token.cancel();  // later signals: no effect
    }
  });
}

SignalWatcher::~SignalWatcher() { stop(); }

void SignalWatcher::stop() {
  // After the first join the thread is no longer joinable, so the destructor can call this again.
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stopping.store(true);
  impl_->thread.join();
}

}  // namespace kivo::app
