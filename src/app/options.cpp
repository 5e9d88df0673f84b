/*
 * Turns the argument list into an options struct, or into an exit code with text to print. One
 * table of names drives both the parser and the usage text: it decides whether an option is known
 * and whether it needs a value. The parser stops at the first error, and options already read stay
 * in the outcome.
 */
#include "app/options.hpp"

#include <functional>
#include <map>

namespace kivo::app {

namespace {

struct Spec {
  bool isBool;
  const char* help;
  // Only printed: the values really used when an option is absent are the initializers in Options,
  // so change both together.
  const char* def;  // default shown in the usage (text options only)
};

const std::map<std::string, Spec>& specs() {
  static const std::map<std::string, Spec> s = {
      {"config", {false, "path to config file", "config.json"}},
      {"install-service", {true, "install as a background service (Windows service / systemd unit)", ""}},
      {"leave-group",
       {true, "leave the storage group (node stopped): local data is kept and shared with the group joined next", ""}},
      {"service-name", {false, "service name (Windows service / systemd unit name)", "kivo-node"}},
      {"service-user", {false, "account a system unit runs as (Linux, installing as root; empty: the config file's owner)", ""}},
      {"uninstall-service", {true, "remove the background service (Windows / systemd)", ""}},
  };
  return s;
}

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, spec] : specs()) {
    out += "  -" + name;
    if (!spec.isBool) out += " string";
    out += "\n    \t";
    out += spec.help;
    if (!spec.isBool) out += std::string(" (default \"") + spec.def + "\")";
    out += "\n";
  }
  return out;
}

ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& program) {
  ParseOutcome out;
  auto bad = [&](const std::string& msg) {
    out.exitCode = 2;
    out.message = msg + "\n" + usage(program);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be an option, so it ends parsing as well.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" terminator
    std::string name = a.substr(dashes);
    // Refuses "---config" and "-=x", whose names would start with a dash or be empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first '=' only: "-config=a=b" gives the name config and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      out.exitCode = 0;
      out.message = usage(program);
      return out;
    }
    auto it = specs().find(name);
    if (it == specs().end()) return bad("flag provided but not defined: -" + name);
    // A boolean never takes the next argument: in "-leave-group false" the option is on and
    // "false" ends parsing. The last branch below takes whatever name is left, so a new boolean in
    // the table needs its own branch.
    if (it->second.isBool) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return bad("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        v = *b;
      }
      (name == "install-service" ? out.options.installService
       : name == "leave-group"   ? out.options.leaveGroup
                                 : out.options.uninstallService) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-config -h" sets the path to "-h".
      // Advancing i keeps it from being parsed again.
      value = args[++i];
    }
    (name == "config" ? out.options.config : name == "service-user" ? out.options.serviceUser : out.options.serviceName) =
        *value;
  }
  return out;
}

}  // namespace kivo::app
