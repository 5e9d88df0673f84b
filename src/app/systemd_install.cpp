/*
 * Installs and removes a systemd unit by writing the unit file directly and running systemctl as a
 * child process. install first collects what the unit needs (absolute configuration path, data
 * directory, account) and has unitText render it, so bad input fails before the disk is touched;
 * then it creates directories, publishes the file and asks systemctl to enable it. uninstall goes
 * the other way: stop, disable, remove, reload. Both depend on runCommand, whose exit code decides
 * whether a systemctl failure becomes a warning or an error.
 */
#include "app/systemd_install.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/systemd_unit.hpp"
#include "core/files.hpp"
#include "logging/log.hpp"
#include "nodecfg/config.hpp"

extern char** environ;

namespace kivo::app::systemd {

namespace fs = std::filesystem;

namespace {

// Shortens command output to a log field. Without a newline find gives npos and substr keeps the
// whole text; output that starts with a newline also counts as "no output".
std::string firstLine(const std::string& s) {
  auto end = s.find('\n');
  std::string line = s.substr(0, end);
  return line.empty() ? "no output" : line;
}

// "systemctl --user" or "systemctl", as a person would type it.
std::string systemctlWords(const InstallEnv& env) { return env.system ? "systemctl" : "systemctl --user"; }

// The arguments go to the program as a vector with no shell between, so the service name needs no
// shell quoting.
CommandResult systemctl(const InstallEnv& env, std::vector<std::string> args) {
  std::vector<std::string> argv{env.systemctl};
  if (!env.system) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// getpwnam returns storage that a later lookup may overwrite, so the fields are copied into an
// Account at once.
Result<Account> accountByName(const std::string& name) {
  struct passwd* pw = ::getpwnam(name.c_str());
  if (!pw) return fail("no such account \"" + name + "\"");
  return Account{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// The account a system unit runs as: the one asked for, or the owner of the
// configuration file (of its directory while the file does not exist yet).
Result<Account> serviceAccount(const fs::path& config, const std::string& user) {
  if (!user.empty()) {
    auto a = accountByName(user);
    if (!a) return a;
    // Tested by uid and not by name, so another account name that maps to uid 0 is refused as
    // well.
    if (a->uid == 0) return fail("refusing to run the service as root; give -service-user an unprivileged account");
    return a;
  }
  struct stat st {};
  const fs::path owned = fs::exists(config) ? config : config.parent_path();
  if (::stat(owned.c_str(), &st) != 0) return fail("stat " + owned.string() + ": " + std::strerror(errno));
  if (st.st_uid == 0)
    return fail(owned.string() + " belongs to root and the service does not run as root; give -service-user " +
                "the account that should own the node's files");
  struct passwd* pw = ::getpwuid(st.st_uid);
  if (!pw) return fail("the owner of " + owned.string() + " (uid " + std::to_string(st.st_uid) + ") has no account");
  return Account{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// The data directory the configuration names (or will name once the node writes it).
Result<fs::path> dataDirOf(const fs::path& config) {
  // When the file does not exist, d keeps its default-constructed values and the DataDir fallback
  // below still applies.
  nodecfg::Data d;
  std::error_code ec;
  if (fs::exists(config, ec)) {
    std::ifstream in(config, std::ios::binary);
    if (!in) return fail("read " + config.string() + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    if (auto st = nodecfg::Config::decode(text.str(), d); !st) return failWrap("read " + config.string(), st.error());
  }
  if (d.DataDir.empty()) d.DataDir = nodecfg::DefaultDataDir;
  return fs::path(nodecfg::Config::resolveDataDir(config, d.DataDir));
}

// Creates dir and its missing parents; those it created go to `owner` when given.
Status makeDirs(const fs::path& dir, const Account* owner) {
  std::vector<fs::path> missing;
  // Collects the missing levels before mkdirAll, since afterwards they can't be told from
  // directories that were already there. With only /srv present, /srv/a/b yields /srv/a/b and
  // /srv/a, and /srv keeps its owner. The root is its own parent, hence the break.
  for (fs::path p = dir; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (auto st = files::mkdirAll(dir); !st) return st;
  if (owner) {
    for (const auto& p : missing) {
      if (::chown(p.c_str(), owner->uid, owner->gid) != 0)
        return fail("chown " + p.string() + ": " + std::strerror(errno));
    }
  }
  return ok();
}

// Writes the unit through a temporary file renamed into place, so a unit is never seen
// half-written; refuses to replace one.
Status writeUnit(const fs::path& path, const std::string& text) {
  // The temporary name sits in the same directory because a hard link can't cross file systems.
  const fs::path tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create " + tmp.string() + ": " + std::strerror(errno));
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop continues from off until the whole text is
  // out.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first: close and unlink may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + tmp.string() + ": " + std::strerror(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write " + tmp.string() + ": " + std::strerror(e));
  }
  // link() fails when the name exists: a unit written meanwhile is not replaced.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("write " + path.string() + ": " + std::strerror(e));
  }
  ::unlink(tmp.c_str());
  return files::syncDir(path.parent_path());
}

}  // namespace

// Runs argv with standard input from /dev/null and both output streams on one pipe, reads until
// end of file, then reaps the child. A failure before the child starts is reported through output,
// with exitCode left at -1.
CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult out;
  int fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child; the copies dup2 makes as
  // 1 and 2 do not carry the flag and survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.output = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the cast is needed because
  // posix_spawnp takes non-const char pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message uses rc and not errno. The parent
  // must then close its write end, or the read loop would never see end of file.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.output = argv[0] + ": " + std::strerror(rc);
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 64 KiB the output is still read but dropped: if reading stopped, the child could block
    // on a full pipe and waitpid would not return. The last chunk kept may carry the size slightly
    // over the limit.
    if (out.output.size() < 64 * 1024) out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status, so exitCode stays -1.
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  return out;
}

Result<InstallEnv> currentInstallEnv() {
  InstallEnv env;
  std::error_code ec;
  env.program = fs::canonical("/proc/self/exe", ec);
  if (ec) return fail("find the running program: " + ec.message());
  env.system = ::geteuid() == 0;
  if (env.system) {
    env.unitDir = "/etc/systemd/system";
    return env;
  }
  // A relative XDG_CONFIG_HOME is passed over and HOME is tried next, so unitDir is absolute in
  // either case.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    env.unitDir = fs::path(xdg) / "systemd" / "user";
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    env.unitDir = fs::path(home) / ".config" / "systemd" / "user";
  } else {
    return fail("neither XDG_CONFIG_HOME nor HOME is set: nowhere to put a user unit");
  }
  return env;
}

Status install(const InstallEnv& env, const std::string& name, const std::string& configPath,
               const std::string& user) {
  if (auto st = checkServiceName(name); !st) return st;
  std::error_code ec;
  fs::path config = fs::absolute(configPath, ec).lexically_normal();
  if (ec) return fail("make " + configPath + " absolute: " + ec.message());
  const fs::path unit = env.unitDir / (name + ".service");
  // An early check for a clear message; the link() in writeUnit is what settles a race with
  // another writer.
  if (fs::exists(unit, ec)) return fail("service \"" + name + "\" already exists");

  auto dataDir = dataDirOf(config);
  if (!dataDir) return fail(dataDir.error());
  UnitSpec spec{.program = env.program, .config = config, .dataDir = *dataDir, .system = env.system, .user = {}};
  // Stays empty for a user unit: `user` is then not consulted, and makeDirs gets a null owner and
  // leaves new directories with whoever runs the install.
  std::optional<Account> account;
  if (env.system) {
    auto a = serviceAccount(config, user);
    if (!a) return fail(a.error());
    account = *a;
    spec.user = a->name;
  }
  auto text = unitText(spec);
  if (!text) return fail(text.error());

  // The hardened unit can write only these: they must exist before it starts, and
  // belong to the account it runs as when they are made here.
  for (const fs::path& dir : {config.parent_path(), *dataDir}) {
    if (auto st = makeDirs(dir, account ? &*account : nullptr); !st) return st;
  }
  if (auto st = files::mkdirAll(env.unitDir); !st) return st;
  if (auto st = writeUnit(unit, *text); !st) return st;
  logging::info("service unit written", {{"unit", unit.string()}, {"user", spec.user}});

  const std::string later = systemctlWords(env) + " daemon-reload && " + systemctlWords(env) + " enable " + name;
  auto reload = systemctl(env, {"daemon-reload"});
  // A failed reload stands in for the enable result, so one test covers both steps and the logged
  // reason comes from the step that failed.
  auto enable = reload.exitCode == 0 ? systemctl(env, {"enable", name}) : reload;
  if (enable.exitCode != 0) {
    logging::warn("systemd did not take the service now; it is installed but not enabled",
                  {{"reason", firstLine(enable.output)}, {"enable_later", later}});
    // Still a success: the unit file is in place, and the warning carries the commands to finish
    // by hand.
    return ok();
  }
  logging::info("service enabled; it starts at boot",
                {{"start_now", systemctlWords(env) + " start " + name}});
  if (!env.system) {
    // With USER unset or empty the hint prints a literal $USER, which the shell expands when the
    // line is pasted.
    const char* who = std::getenv("USER");
    logging::info("user services run while you are logged in; to run from boot without a login",
                  {{"run", std::string("loginctl enable-linger ") + (who && *who ? who : "$USER")}});
  }
  return ok();
}

Status uninstall(const InstallEnv& env, const std::string& name) {
  if (auto st = checkServiceName(name); !st) return st;
  const fs::path unit = env.unitDir / (name + ".service");
  std::error_code ec;
  if (!fs::exists(unit, ec)) return fail("service \"" + name + "\" is not installed (no " + unit.string() + ")");

  // Where systemd does not run (or does not know the unit) nothing can be running it.
  auto active = systemctl(env, {"is-active", "--quiet", name});
  // A non-zero code means not active, and -1 that systemctl could not run; both skip the stop.
  if (active.exitCode == 0) {
    auto stop = systemctl(env, {"stop", name});
    if (stop.exitCode != 0)
      return fail("service \"" + name + "\" is running and did not stop (" + firstLine(stop.output) +
                  "); the unit is kept");
  }
  // Runs while the unit file still exists, so systemctl can read its [Install] section. Failure is
  // only logged, because systemd may not be running here.
  auto disable = systemctl(env, {"disable", name});
  if (disable.exitCode != 0)
    logging::warn("systemd did not disable the service; removing its unit anyway", {{"reason", firstLine(disable.output)}});
  // remove returns false without an error when the file is already gone, which counts as removed.
  if (!fs::remove(unit, ec) && ec) return fail("remove " + unit.string() + ": " + ec.message());
  (void)files::syncDir(unit.parent_path());
  if (disable.exitCode == 0) (void)systemctl(env, {"daemon-reload"});
  return ok();
}

}  // namespace kivo::app::systemd
