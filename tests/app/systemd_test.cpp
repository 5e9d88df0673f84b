// The systemd unit: its text, and installing and removing it in temporary directories
// with a stand-in systemctl (this machine runs no systemd; neither does CI).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/systemd_install.hpp"
#include "app/systemd_unit.hpp"

namespace kivo::app::systemd {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing unit or call log shows up as
// a failed comparison in the test.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SystemdUnit, QuotingAsSystemdReadsIt) {
  // The outer quotes keep a path with spaces one word. systemd expands % and $, so both are
  // doubled to stay literal: /data/100%/$HOME becomes /data/100%%/$$HOME.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/kivo/kivo-node", "\"/opt/kivo/kivo-node\""},
      {"/home/a b/My Photos/config.json", "\"/home/a b/My Photos/config.json\""},
      {"/x/\"q\"\\y", "\"/x/\\\"q\\\"\\\\y\""},
      {"/data/100%/$HOME", "\"/data/100%%/$$HOME\""},
  };
  for (const auto& [in, want] : cases) {
    auto q = quoteWord(in);
    ASSERT_TRUE(q) << in;
    EXPECT_EQ(*q, want);
  }
  // A line feed would end the directive and let the rest be read as one of its own, so the word is
  // refused, not escaped.
  EXPECT_FALSE(quoteWord("/a\nExecStartPre=/bin/evil"));
  // The explicit length 4 keeps the NUL and the b behind it; without it the string would end at
  // "/a".
  EXPECT_FALSE(quoteWord(std::string("/a\0b", 4)));
}

// The name becomes a file name and a systemctl argument: a slash could lead out of the unit
// directory, and a leading dash would read as an option.
TEST(SystemdUnit, NamesThatCanBeUnitFiles) {
  for (const char* good : {"kivo-node", "kivo_2", "kivo.node", "a@b"}) EXPECT_TRUE(checkServiceName(good)) << good;
  for (const char* bad : {"", "../etc/x", "a/b", "-x", ".hidden", "a b", "x;y"}) EXPECT_FALSE(checkServiceName(bad)) << bad;
}

TEST(SystemdUnit, SystemAndUserUnits) {
  UnitSpec spec{.program = "/usr/local/bin/kivo-node",
                .config = "/srv/kivo node/config.json",
                .dataDir = "/srv/kivo node/data",
                .system = true,
                .user = "kivo"};
  auto sys = unitText(spec);
  ASSERT_TRUE(sys) << sys.error().message();
  // ProtectSystem=strict makes the file system read-only for the service, hence the ReadWritePaths
  // line with both the data directory and the configuration's directory. The line feed in each
  // string pins the end of the line.
  for (const char* line : {"Type=notify\n", "ExecStart=\"/usr/local/bin/kivo-node\" -config \"/srv/kivo node/config.json\"\n",
                           "User=kivo\n", "Restart=on-failure\n", "WatchdogSec=60\n", "NoNewPrivileges=yes\n",
                           "ProtectSystem=strict\n", "ReadWritePaths=\"/srv/kivo node/data\" \"/srv/kivo node\"\n",
                           "PrivateTmp=yes\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(sys->find(line), std::string::npos) << line << "\n" << *sys;

  // The user name stays set in spec, so the missing User= line below is due to the unit's kind.
  spec.system = false;
  auto user = unitText(spec);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->find("User="), std::string::npos);
  EXPECT_EQ(user->find("ProtectSystem"), std::string::npos);  // needs namespaces user units may not have
  EXPECT_NE(user->find("NoNewPrivileges=yes\n"), std::string::npos);
  EXPECT_NE(user->find("WantedBy=default.target\n"), std::string::npos);

  spec.system = true;
  // The name goes into a User= line, where a line feed would start a second directive.
  spec.user = "kivo\nExecStartPre=/bin/sh";
  EXPECT_FALSE(unitText(spec));
}

// Gives each test its own directory and an environment for user units inside it. Tests that need a
// working systemctl call fakeSystemctl before install or uninstall, then compare what calls()
// returns.
class SystemdInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears what an earlier
    // process with the same id left.
    dir_ = fs::temp_directory_path() / ("kivo-systemd-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    env_.unitDir = dir_ / "home" / ".config" / "systemd" / "user";
    env_.system = false;
    env_.program = fs::canonical("/proc/self/exe");
  }
  void TearDown() override {
    // A test may have made a directory under dir_ the current one; leaving it first keeps later
    // tests out of a deleted directory.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir_);
  }
  // A systemctl that records its arguments and fails the subcommands named in `failing`
  // (with "running" listed, is-active says the service runs).
  void fakeSystemctl(const std::string& failing) {
    fs::path script = dir_ / "systemctl";
    // The loop skips --user and --quiet to find the subcommand, which fails when its name occurs
    // in `failing`. With "running stop", is-active exits 0 and stop prints "stop failed" and exits
    // 1, while disable still succeeds. Without "running", is-active exits 3.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$*\" >> '" << (dir_ / "calls").string() << "'\n"
                          << "for w in \"$@\"; do case \"$w\" in --user|--quiet) ;; *) sub=$w; break;; esac; done\n"
                          << "case \"$sub\" in is-active) case '" << failing << "' in *running*) exit 0;; esac; exit 3;; esac\n"
                          << "case '" << failing << "' in *\"$sub\"*) echo \"$sub failed\"; exit 1;; esac\n"
                          << "exit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    env_.systemctl = script.string();
  }
  std::string calls() { return readFile(dir_ / "calls"); }

  fs::path dir_;
  InstallEnv env_;
};

TEST_F(SystemdInstall, WritesAnAbsoluteUnitAndEnablesIt) {
  fakeSystemctl("");
  fs::create_directories(dir_ / "my node");
  // The relative "config.json" passed below is resolved against this directory. The file itself
  // does not exist, and install accepts that.
  fs::current_path(dir_ / "my node");
  ASSERT_TRUE(install(env_, "kivo-node", "config.json", ""));
  std::string unit = readFile(env_.unitDir / "kivo-node.service");
  const std::string config = (dir_ / "my node" / "config.json").string();
  EXPECT_NE(unit.find("-config \"" + config + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"" + env_.program.string() + "\""), std::string::npos) << unit;
  EXPECT_TRUE(fs::is_directory(dir_ / "my node" / "data"));  // writable paths exist before the unit starts
  // The whole log is compared, so the reload must come before the enable, and starting the service
  // would fail the test.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable kivo-node\n");

  // A second install of that name changes nothing.
  auto again = install(env_, "kivo-node", "other.json", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "service \"kivo-node\" already exists");
  EXPECT_EQ(readFile(env_.unitDir / "kivo-node.service"), unit);

  // The data directory the configuration names is the one kept writable.
  fs::create_directories(dir_ / "b");
  // Taken from the configuration's directory dir_/b, "../store here" is dir_/store here.
  std::ofstream(dir_ / "b" / "config.json") << R"({"data_dir":"../store here"})";
  ASSERT_TRUE(install(env_, "kivo-b", (dir_ / "b" / "config.json").string(), ""));
  EXPECT_TRUE(fs::is_directory(dir_ / "store here"));
  EXPECT_FALSE(install(env_, "../escape", "config.json", ""));
  // Joined unchecked, the name "../escape" would have put the unit here, one level above unitDir.
  EXPECT_FALSE(fs::exists(env_.unitDir.parent_path() / "escape.service"));
}

TEST_F(SystemdInstall, WithoutSystemdTheUnitIsStillWritten) {
  // The bare name may find a program on this machine; the path under dir_ never does. Both must
  // give the same result.
  for (std::string systemctl : {std::string("systemctl"), (dir_ / "no-such-systemctl").string()}) {
    env_.systemctl = systemctl;
    // The string's length gives each round its own unit name: "systemctl" has 9 characters, so the
    // first is kivo-9.
    const std::string name = "kivo-" + std::to_string(systemctl.size());
    ASSERT_TRUE(install(env_, name, (dir_ / "config.json").string(), "")) << systemctl;
    EXPECT_TRUE(fs::exists(env_.unitDir / (name + ".service")));
    ASSERT_TRUE(uninstall(env_, name)) << systemctl;
    EXPECT_FALSE(fs::exists(env_.unitDir / (name + ".service")));
  }
}

TEST_F(SystemdInstall, UninstallStopsARunningServiceOrKeepsTheUnit) {
  fakeSystemctl("running stop");
  ASSERT_TRUE(install(env_, "kivo-node", (dir_ / "config.json").string(), ""));
  auto kept = uninstall(env_, "kivo-node");
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("is running and did not stop (stop failed); the unit is kept"), std::string::npos)
      << kept.error().message();
  EXPECT_TRUE(fs::exists(env_.unitDir / "kivo-node.service"));

  // Drops the calls of the install and the failed uninstall, so that the comparison below sees the
  // second uninstall alone.
  fs::remove(dir_ / "calls");
  fakeSystemctl("running");
  ASSERT_TRUE(uninstall(env_, "kivo-node"));
  EXPECT_FALSE(fs::exists(env_.unitDir / "kivo-node.service"));
  // Stop and disable run while systemd still knows the unit; the reload comes last, so that it
  // forgets the unit.
  EXPECT_EQ(calls(),
            "--user is-active --quiet kivo-node\n--user stop kivo-node\n--user disable kivo-node\n--user daemon-reload\n");
  auto gone = uninstall(env_, "kivo-node");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind("service \"kivo-node\" is not installed", 0), 0u);
  // Removed and installed again.
  EXPECT_TRUE(install(env_, "kivo-node", (dir_ / "config.json").string(), ""));
}

TEST_F(SystemdInstall, SystemUnitsNeverRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  fakeSystemctl("");
  env_.system = true;
  env_.unitDir = dir_ / "etc";
  fs::create_directories(dir_ / "node");
  // Root owns the directory: no account is guessed.
  auto refused = install(env_, "kivo-node", (dir_ / "node" / "config.json").string(), "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("-service-user"), std::string::npos);
  // Naming root outright is refused too, so the rule does not depend on how the account was
  // chosen.
  EXPECT_FALSE(install(env_, "kivo-node", (dir_ / "node" / "config.json").string(), "root"));
  EXPECT_FALSE(install(env_, "kivo-node", (dir_ / "node" / "config.json").string(), "no-such-account-kivo"));

  // The owner of the configuration's directory runs it, and gets the directories made for it.
  ASSERT_EQ(::chown((dir_ / "node").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(install(env_, "kivo-node", (dir_ / "node" / "config.json").string(), ""));
  std::string unit = readFile(env_.unitDir / "kivo-node.service");
  // Id 65534 is expected to resolve to the name nobody. The leading line feed ties the match to
  // the start of a line.
  EXPECT_NE(unit.find("\nUser=nobody\n"), std::string::npos) << unit;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "node" / "data").c_str(), &st), 0);
  // The test runs as root, so a data directory not handed over would belong to root and the
  // service could not write to it.
  EXPECT_EQ(st.st_uid, 65534u);
  // System units go without --user. The single pair of calls also shows that the refused installs
  // never reached systemctl.
  EXPECT_EQ(calls(), "daemon-reload\nenable kivo-node\n");
}

// systemd's own checker accepts the unit (when it is installed; it needs no running
// systemd).
TEST_F(SystemdInstall, SystemdAnalyzeVerifiesTheUnit) {
  // Relies on runCommand giving a nonzero exit code when the program is absent.
  if (runCommand({"systemd-analyze", "--version"}).exitCode != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  fakeSystemctl("");
  fs::create_directories(dir_ / "with space");
  ASSERT_TRUE(install(env_, "kivo-node", (dir_ / "with space" / "config.json").string(), ""));
  auto verified = runCommand({"systemd-analyze", "verify", (env_.unitDir / "kivo-node.service").string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  // The checker can print a warning about the unit and still exit 0, so its output must not name
  // the unit either.
  EXPECT_EQ(verified.output.find("kivo-node.service:"), std::string::npos) << verified.output;
}

}  // namespace
}  // namespace kivo::app::systemd
