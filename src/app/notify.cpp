/*
 * Builds newline-separated status messages and passes them to sd_notify through one gate, which
 * returns at once unless the constructor found a non-empty NOTIFY_SOCKET. The last status text is
 * kept, so polling with an unchanged one sends nothing.
 */
#include "app/notify.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <systemd/sd-daemon.h>
#endif

#include "logging/log.hpp"

namespace kivo::app {

ServiceNotifier::ServiceNotifier() {
#ifdef __linux__
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket && *socket;
  std::uint64_t usec = 0;
  // Microseconds over 2000 give half the limit in milliseconds: 30000000 becomes 15000. A limit
  // under 2000 would give 0, so it is raised to 1.
  if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
    watchdog_ = std::chrono::milliseconds(std::max<std::uint64_t>(usec / 2000, 1));
#endif
}

void ServiceNotifier::send(const std::string& message) {
  if (!active_) return;
#ifdef __linux__
  if (int rc = sd_notify(0, message.c_str()); rc < 0)
    logging::warn("service manager notification failed", {{"err", std::string("sd_notify: ") + std::strerror(-rc)}});
#endif
}

void ServiceNotifier::ready(std::string_view status) {
  lastStatus_ = std::string(status);
  send("READY=1\nSTATUS=" + lastStatus_);
}

void ServiceNotifier::stopping() {
  lastStatus_ = "stopping";
  send("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotifier::status(std::string_view text) {
  if (text == lastStatus_) return;
  lastStatus_ = std::string(text);
  send("STATUS=" + lastStatus_);
}

void ServiceNotifier::watchdog() { send("WATCHDOG=1"); }

}  // namespace kivo::app
