// The systemd unit that runs the node at boot: its text, and the quoting systemd reads.
//
// Pure text, no system calls: the installer (systemd_install) gathers the paths and
// the account, this file turns them into the unit.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::app::systemd {

struct UnitSpec {
  std::filesystem::path program;  // absolute path of kivo-node
  std::filesystem::path config;   // absolute path of the configuration file
  std::filesystem::path dataDir;  // absolute data directory (kept writable)
  bool system = false;            // a system unit (root installs it) or a user unit
  std::string user;               // system units: the account the node runs as
};

// Whether `name` can name a unit file: 1 to 200 of [A-Za-z0-9:_.@-], not starting
// with '.' or '-' ("<name>.service" must be a plain file name). Error names the rule.
Status checkServiceName(std::string_view name);

// One word of a command line or path list as systemd reads it: in double quotes, with
// '\' and '"' escaped, '%' doubled (specifiers) and '$' doubled (variables). Control
// characters (a line break would end the setting) are refused.
Result<std::string> quoteWord(std::string_view word);

// The unit text: Type=notify with a watchdog, restart on failure, hardening that keeps
// the data directory and the configuration's directory writable; WantedBy the target
// that starts at boot (multi-user.target) or at login (default.target).
Result<std::string> unitText(const UnitSpec& spec);

}  // namespace kivo::app::systemd
