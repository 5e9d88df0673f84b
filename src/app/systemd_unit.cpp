#include "app/systemd_unit.hpp"

namespace kivo::app::systemd {

namespace fs = std::filesystem;

Status checkServiceName(std::string_view name) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '@' || c == '-';
  };
  bool good = !name.empty() && name.size() <= 200 && name.front() != '.' && name.front() != '-';
  for (char c : name) good = good && allowed(c);
  if (!good)
    return fail("invalid service name \"" + std::string(name) +
                "\": use 1 to 200 letters, digits and \":_.@-\", not starting with \".\" or \"-\"");
  return ok();
}

Result<std::string> quoteWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("cannot put a control character into a unit file: " + std::string(word));
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> unitText(const UnitSpec& spec) {
  auto program = quoteWord(spec.program.string());
  if (!program) return fail(program.error());
  auto config = quoteWord(spec.config.string());
  if (!config) return fail(config.error());
  auto data = quoteWord(spec.dataDir.string());
  if (!data) return fail(data.error());
  auto configDir = quoteWord(spec.config.parent_path().string());
  if (!configDir) return fail(configDir.error());

  std::string t;
  t += "# Written by kivo-node -install-service; kivo-node -uninstall-service removes it.\n";
  t += "[Unit]\n";
  t += "Description=KIVO object storage node (S3-compatible API)\n";
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n";
  t += "\n[Service]\n";
  // The node says when both APIs accept connections (READY=1), and pings the watchdog
  // from its run loop: a node that stops answering is restarted.
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + *program + " -config " + *config + "\n";
  if (spec.system && !spec.user.empty()) {
    // User= takes the name as it stands: only what account names are made of.
    bool good = spec.user.front() != '-' && spec.user.size() <= 64;
    for (char c : spec.user)
      good = good && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.');
    if (!good) return fail("invalid account name \"" + spec.user + "\"");
    t += "User=" + spec.user + "\n";
  }
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  t += "WatchdogSec=60\n";
  // The node ends within 15 s of SIGTERM; the margin covers closing the store.
  t += "TimeoutStopSec=30\n";
  t += "NoNewPrivileges=yes\n";
  if (spec.system) {
    // User units get no file-system sandbox: it needs user namespaces, which many
    // machines do not allow, and a unit that cannot start helps nobody.
    t += "ProtectSystem=strict\n";
    t += "ReadWritePaths=" + *data + " " + *configDir + "\n";
    t += "PrivateTmp=yes\n";
  }
  t += "\n[Install]\n";
  t += std::string("WantedBy=") + (spec.system ? "multi-user.target" : "default.target") + "\n";
  return t;
}

}  // namespace kivo::app::systemd
