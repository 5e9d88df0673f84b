#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "app/signals.hpp"

namespace kivo::app {

namespace {
std::mutex gMu;
std::optional<CancelToken> gToken;  // guarded by gMu
// Set by stop(), once the node has shut down. Manual-reset, never closed: a handler
// thread may still be waiting on it while the process ends.
HANDLE gStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);

void cancelWatched() {
  std::lock_guard lk(gMu);
  if (gToken) gToken->cancel();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      cancelWatched();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this handler returns: hold it until the
      // graceful shutdown has closed the store and the log (Windows' own time limit
      // for these events still applies).
      cancelWatched();
      if (gStopped) WaitForSingleObject(gStopped, INFINITE);
      return TRUE;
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
  if (gStopped) SetEvent(gStopped);
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lk(gMu);
  gToken.reset();
  impl_.reset();
}

}  // namespace kivo::app
