#include "app/service.hpp"

namespace kivo::app {

Status installService(const std::string&, const std::string&) {
  return fail("background service is not supported on this platform; start kivo-node from systemd or a terminal");
}

Status uninstallService(const std::string&) {
  return fail("background service is not supported on this platform");
}

bool maybeRunService(const std::string&, const std::string&) { return false; }

}  // namespace kivo::app
