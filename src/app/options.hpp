// Command-line options of kivo-node.
//
// Each option takes one or two leading dashes; a value follows as the next argument or
// after '='; a boolean option is switched on by its presence (or =true/=false).
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo::app {

struct Options {
  std::string config = "config.json";
  std::string serviceName = "kivo-node";
  std::string serviceUser;  // system units only; empty: the owner of the config file
  bool installService = false;
  bool uninstallService = false;
  bool leaveGroup = false;
};

struct ParseOutcome {
  Options options;
  // Set when the process must end right away: 0 after -h, 2 after a bad option.
  std::optional<int> exitCode;
  // What to print to standard error before exiting (error line and usage).
  std::string message;
};

ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& program = "kivo-node");

// Every option with its help text and default.
std::string usage(const std::string& program);

}  // namespace kivo::app
