#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "app/signals.hpp"

namespace kivo::app {

namespace {
std::mutex gMu;
std::optional<CancelToken> gToken;  // guarded by gMu

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lk(gMu);
      if (gToken) gToken->cancel();
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

void blockStopSignals() {}

struct SignalWatcher::Impl {};

SignalWatcher::SignalWatcher(CancelToken token) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lk(gMu);
    gToken = token;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalWatcher::~SignalWatcher() { stop(); }

void SignalWatcher::stop() {
  if (!impl_) return;
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lk(gMu);
  gToken.reset();
  impl_.reset();
}

}  // namespace kivo::app
