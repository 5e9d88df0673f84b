#include "app/service.hpp"

#ifdef __linux__
#include "app/systemd_install.hpp"
#endif

namespace kivo::app {

#ifdef __linux__

Status installService(const std::string& serviceName, const std::string& configPath,
                      const std::string& serviceUser) {
  auto env = systemd::currentInstallEnv();
  if (!env) return fail(env.error());
  return systemd::install(*env, serviceName, configPath, serviceUser);
}

Status uninstallService(const std::string& serviceName) {
  auto env = systemd::currentInstallEnv();
  if (!env) return fail(env.error());
  return systemd::uninstall(*env, serviceName);
}

#else

Status installService(const std::string&, const std::string&, const std::string&) {
  return fail("background service is not supported on this platform; start kivo-node from a terminal");
}

Status uninstallService(const std::string&) { return fail("background service is not supported on this platform"); }

#endif

// systemd starts the node as an ordinary process: it runs in console mode and tells
// the manager how it is doing through notify messages.
bool maybeRunService(const std::string&, const std::string&) { return false; }

}  // namespace kivo::app
