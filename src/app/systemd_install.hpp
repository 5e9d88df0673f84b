// Installing and removing the node's systemd unit (Linux).
//
// install writes the unit file first and only then asks systemctl to reload and enable
// it, so a machine where systemd is not running (a container, a chroot, an image being
// prepared) still gets the unit, with a warning naming the command that enables it
// later. uninstall stops a running service first and keeps the unit when it cannot.
//
// Thread-safety: one install or uninstall at a time (they run from main).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kivo::app::systemd {

// Where and how a unit is installed.
struct InstallEnv {
  std::filesystem::path unitDir;    // /etc/systemd/system, or ~/.config/systemd/user
  bool system = false;              // system units (root) or the user's
  std::filesystem::path program;    // kivo-node's absolute path, for ExecStart
  std::string systemctl = "systemctl";  // run after writing, found on PATH
};

// This process's: root installs system units, everyone else user units under
// $XDG_CONFIG_HOME (or ~/.config)/systemd/user.
Result<InstallEnv> currentInstallEnv();

// Writes <unitDir>/<name>.service for the configuration at `configPath` (made absolute)
// and enables it. A system unit runs as `user`, or when that is empty as the owner of
// the configuration file (or of its directory, before the node has written it); never
// as root. Errors: an invalid name, "service \"<name>\" already exists", an unknown
// account, a configuration that cannot be read, a unit that cannot be written.
Status install(const InstallEnv& env, const std::string& name, const std::string& configPath,
               const std::string& user);

// Stops the service if it runs, disables it and removes its unit. Errors: an invalid
// name, "service \"<name>\" is not installed", a running service that did not stop
// (the unit is kept), a unit file that cannot be removed.
Status uninstall(const InstallEnv& env, const std::string& name);

// What a program run printed and how it ended (exit code, or -1 when it could not be
// started or was killed).
struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and error, interleaved
};
CommandResult runCommand(const std::vector<std::string>& argv);

}  // namespace kivo::app::systemd
