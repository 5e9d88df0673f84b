// The body of the Windows service, without the Windows API: the statuses it reports to
// the service manager, the controls it answers, and how `run` is started and stopped.
// service_windows.cpp feeds it the manager's controls and sends its statuses on; tests
// drive it on any platform with a stand-in run.
//
// Also the other portable pieces of the service: the Windows command-line quoting of
// the service's arguments, and the text of an event-log entry.
//
// Thread-safety: ServiceControls may be pushed to from any thread (the manager's
// control handler); runServiceBody runs on one (the dispatcher's).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace kivo::app {

enum class ServiceState { StartPending, Running, StopPending, Stopped };

struct ServiceStatus {
  ServiceState state = ServiceState::StartPending;
  bool acceptsStop = false;  // stop and shut-down controls
  std::uint32_t exitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceControl {
  enum Kind { Stop, Shutdown, Interrogate, Other };
  Kind kind = Other;
  std::uint32_t code = 0;  // the manager's numeric control code
};

// The manager's control requests, in arrival order.
class ServiceControls {
 public:
  void push(ServiceControl c);
  // The next request, waiting until one comes or `wake` returns true (checked when
  // woken by notify()).
  std::optional<ServiceControl> next(const std::function<bool()>& wake);
  void notify();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceControl> queue_;  // guarded by mu_
};

using RunFunction = std::function<Status(const CancelToken&)>;
using StatusReporter = std::function<void(const ServiceStatus&)>;

// Reports start pending, starts `run` on its own thread with a fresh token, reports
// running (accepting stop and shut-down) at once, then answers controls until `run`
// ends or a stop or shut-down comes: those report stop pending, cancel the token and
// wait for `run`. Interrogate reports the current status again; any other control is
// logged (WARN "unexpected service control request", cmd) and ignored. Returns the
// exit code the manager records with the stopped state: 0, or 1 when `run` failed
// (ERROR "service stopped with error") or its shutdown did (ERROR "service shutdown
// error"). The stopped state itself is reported by the caller.
std::uint32_t runServiceBody(const RunFunction& run, ServiceControls& controls, const StatusReporter& report);

// One argument of a Windows command line, quoted so that CommandLineToArgvW gives it
// back unchanged: as it stands when it has no space, tab or quote, otherwise in double
// quotes with quotes and the backslashes before them escaped.
std::string windowsQuoteArg(std::string_view arg);

}  // namespace kivo::app
