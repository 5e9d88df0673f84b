// The background service integration. Only Windows has a service manager the node
// registers with; elsewhere install and removal fail with a clear error and the
// process always runs in console mode.
#pragma once

#include <string>

#include "core/error.hpp"

namespace kivo::app {

Status installService(const std::string& serviceName, const std::string& configPath);
Status uninstallService(const std::string& serviceName);
// True when the process was started by the service manager and the service has now
// stopped; false in console mode.
bool maybeRunService(const std::string& configPath, const std::string& serviceName);

}  // namespace kivo::app
