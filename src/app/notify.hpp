// Tells systemd how the node is doing (the notify protocol of Type=notify units):
// READY=1 once both listeners accept, STOPPING=1 when the stop begins, STATUS= lines
// that `systemctl status` shows, and WATCHDOG=1 pings when the unit sets WatchdogSec.
// Not under systemd (no NOTIFY_SOCKET), and on other platforms, every call does nothing.
//
// Thread-safety: one owner (run's thread).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::app {

class ServiceNotifier {
 public:
  ServiceNotifier();  // reads the environment systemd gave the process

  bool active() const { return active_; }
  void ready(std::string_view status);
  void stopping();
  // Sent only when it differs from the last status sent.
  void status(std::string_view text);
  void watchdog();
  // How often to ping the watchdog (half what the manager allows), when it watches.
  std::optional<std::chrono::milliseconds> watchdogInterval() const { return watchdog_; }

 private:
  void send(const std::string& message);

  bool active_ = false;
  std::optional<std::chrono::milliseconds> watchdog_;
  std::string lastStatus_;
};

}  // namespace kivo::app
