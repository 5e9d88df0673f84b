// The background service integration: installing and removing the service that runs
// the node at boot, and running under the service manager.
//
// Linux: a systemd unit (system unit as root, user unit otherwise); the node talks to
// systemd through notify messages (see notify.hpp) and never runs as a separate
// "service mode". Windows: a service of the service control manager, whose body runs
// `run` and reports its statuses, with the event log as the log until the log file is
// open.
#pragma once

#include <string>

#include "core/error.hpp"

namespace kivo::app {

// serviceUser: the account a Linux system unit runs as (empty: the configuration
// file's owner); not used on Windows, where the service runs as the local system.
Status installService(const std::string& serviceName, const std::string& configPath,
                      const std::string& serviceUser = "");
Status uninstallService(const std::string& serviceName);
// True when the process was started by the service manager and the service has now
// stopped; false in console mode.
bool maybeRunService(const std::string& configPath, const std::string& serviceName);

}  // namespace kivo::app
