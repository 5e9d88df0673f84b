/*
 * Exercises how a node's JSON settings are created, read, given defaults, rejected and rewritten.
 * Most tests call Config::Ensure on a path inside a private temporary directory, look at the
 * result through Snapshot or change it through Update, then compare with the raw file or with a
 * second Ensure that plays the part of a restart. The decoding, encoding and path rules are tested
 * directly through decode, encode and resolveDataDir, so neither files nor defaults take part
 * there.
 */
#include "nodecfg/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace kivo::nodecfg {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so comparisons are byte for byte. A missing file and an empty one both give
// an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole content; the stream's destructor flushes and closes, so the text is on file
// before the caller goes on to Ensure.
void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// GoogleTest builds a new fixture object per test, so tests can reuse the name config.json without
// seeing each other's files.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/kivo-nodecfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::path(tmpl);
  }
  // Runs even when an ASSERT has left the test body early, so the tree is removed on failure as
  // well.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hex.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit and index 19 the variant, whose top two bits must be 10,
  // which leaves 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST_F(ConfigTest, MissingFileIsCreatedWithDefaults) {
  // Neither "sub" nor "dir" exists yet, so Ensure has to create the parent directories too.
  fs::path p = dir_ / "sub" / "dir" / "config.json";
  auto cfg = Config::Ensure(p);
  ASSERT_TRUE(cfg) << cfg.error().message();
  Data d = (*cfg)->Snapshot();
  EXPECT_TRUE(isUUIDv4(d.NodeID)) << d.NodeID;
  EXPECT_EQ(d.Port, "24420");
  EXPECT_EQ(d.ManagementPort, "24430");
  EXPECT_EQ(d.DeviceName, Config::hostName());
  EXPECT_EQ(d.DeviceType, 0);
  // The running node uses the absolute directory next to the file ...
  EXPECT_EQ(d.DataDir, (dir_ / "sub" / "dir" / "data").string());
  EXPECT_FALSE((*cfg)->SetupComplete());

  // ... while the file keeps "./data", all keys in order, no final line feed.
  std::string want = "{\n  \"node_id\": \"" + d.NodeID +
                     "\",\n  \"port\": \"24420\",\n  \"management_port\": \"24430\",\n"
                     "  \"signaling_url\": \"\",\n  \"signaling_token\": \"\",\n  \"storage_secret\": \"\",\n"
                     "  \"device_name\": \"" + d.DeviceName + "\",\n  \"device_type\": 0,\n  \"data_dir\": \"./data\",\n"
                     "  \"s3_host\": \"\",\n  \"cors_origins\": [],\n  \"s3_credentials\": []\n}";
  EXPECT_EQ(readFile(p), want);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and at once restores the old
  // value. With a umask of 027 the expected mode is 0755 & ~027 = 0750. The umask belongs to the
  // whole process, so no other thread should be creating files at this moment.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // A second start reads the same identity back.
  auto again = Config::Ensure(p);
  ASSERT_TRUE(again);
  // Compares the complete Data, so the generated node id and the resolved data directory must both
  // survive the reload.
  EXPECT_EQ((*again)->Snapshot(), d);
}

TEST_F(ConfigTest, PartialFileGetsDefaultsInMemoryOnly) {
  fs::path p = dir_ / "config.json";
  const std::string text = R"({"port": "9000"})";
  writeFile(p, text);
  auto a = Config::Ensure(p);
  ASSERT_TRUE(a) << a.error().message();
  Data d = (*a)->Snapshot();
  EXPECT_EQ(d.Port, "9000");
  EXPECT_EQ(d.ManagementPort, "24430");
  EXPECT_EQ(d.DataDir, (dir_ / "data").string());
  EXPECT_TRUE(isUUIDv4(d.NodeID));
  EXPECT_EQ(readFile(p), text);  // defaults are not written back

  // The invented node id lives for one run only ...
  auto b = Config::Ensure(p);
  ASSERT_TRUE(b);
  EXPECT_NE((*b)->Snapshot().NodeID, d.NodeID);

  // ... until an update writes it, with the data directory in its absolute form.
  ASSERT_TRUE((*b)->Update([](Data& x) { x.DeviceType = 3; }));
  auto c = Config::Ensure(p);
  ASSERT_TRUE(c);
  // Equality here includes the node id invented for b: an Update that touches only DeviceType
  // still saves the whole Data.
  EXPECT_EQ((*c)->Snapshot(), (*b)->Snapshot());
  EXPECT_NE(readFile(p).find("\"data_dir\": \"" + (dir_ / "data").string() + "\""), std::string::npos);
}

TEST_F(ConfigTest, BadFilesFailAndStayUntouched) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The numeric cases show that the notation counts and not just the value: 1e2 equals 100 but is
  // refused. 18446744073709551615 is 2^64 - 1, beyond any signed 64-bit integer. The NODE_ID case
  // shows that type checks also apply to keys matched without regard to letter case.
  const Case cases[] = {
      {"empty file", ""},
      {"blank file", "  \n"},
      {"truncated", R"({"port": "9000")"},
      {"device_type as string", R"({"device_type": "2"})"},
      {"device_type fractional", R"({"device_type": 1.5})"},
      {"device_type exponent", R"({"device_type": 1e2})"},
      {"device_type too large", R"({"device_type": 18446744073709551615})"},
      {"port as number", R"({"port": 9000})"},
      {"node_id as bool", R"({"NODE_ID": true})"},
      {"array", "[]"},
      {"trailing garbage", R"({} x)"},
      {"invalid utf-8 outside strings", "{\"device_name\": \"x\"}\xff"},
  };
  for (const Case& c : cases) {
    fs::path p = dir_ / "config.json";
    writeFile(p, c.text);
    auto cfg = Config::Ensure(p);
    EXPECT_FALSE(cfg) << c.name;
    if (!cfg) {
      // rfind with position 0 can match only at the start, so this is a prefix test; the detail
      // after "invalid json" is left open.
      EXPECT_EQ(cfg.error().message().rfind("nodecfg: " + p.string() + ": invalid json", 0), 0u) << cfg.error().message();
    }
    // Bad input must not be replaced by defaults, or the user's settings and node id would be
    // lost.
    EXPECT_EQ(readFile(p), c.text) << c.name;
    EXPECT_FALSE(fs::exists(p.string() + ".tmp")) << c.name;
  }
}

TEST_F(ConfigTest, UnreadableFileFails) {
  // A directory where the file should be: not "absent", so no defaults are written.
  fs::create_directory(dir_ / "config.json");
  auto cfg = Config::Ensure(dir_ / "config.json");
  EXPECT_FALSE(cfg);
}

TEST_F(ConfigTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string text;
    Data want;  // before defaults
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: without
  // the break, \xAA would swallow the "e" of "en", and \xfc the "c" of "che". The bytes E2 84 AA
  // are U+212A, the Kelvin sign, and EF BF BD is U+FFFD, the replacement character.
  const Case cases[] = {
      {"letter case ignored", R"({"Node_ID": "abc", "PORT": "1", "Device_Type": 7})",
       Data{.NodeID = "abc", .Port = "1", .DeviceType = 7}},
      {"last matching key wins", R"({"node_id": "a", "NODE_ID": "b"})", Data{.NodeID = "b"}},
      {"kelvin sign folds onto k", "{\"signaling_to\xE2\x84\xAA" "en\": \"t\"}", Data{.SignalingToken = "t"}},
      {"unknown keys ignored", R"({"nodeid": "x", "extra": {"a": [1]}})", Data{}},
      {"null leaves field empty", R"({"node_id": null, "device_type": null})", Data{}},
      {"negative device type", R"({"device_type": -2})", Data{.DeviceType = -2}},
      {"top-level null", "null", Data{}},
      {"escapes decoded", R"({"device_name": "a\u003cb\"c"})", Data{.DeviceName = "a<b\"c"}},
      {"invalid utf-8 replaced", "{\"device_name\": \"K\xfc" "che \xc3\xbc\"}",
       Data{.DeviceName = "K\xEF\xBF\xBD" "che \xC3\xBC"}},
  };
  for (const Case& c : cases) {
    // A fresh Data per case, so no field set by an earlier case can leak into the comparison.
    Data d;
    auto st = Config::decode(c.text, d);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(d, c.want) << c.name;
  }
}

TEST_F(ConfigTest, EncodingEscapesAndOrder) {
  Data d{.NodeID = "id", .Port = "1", .ManagementPort = "2", .SignalingURL = "wss://x/?a=1&b=<2>",
         .SignalingToken = "t\"\\\n\t\x01", .StorageSecret = "s", .DeviceName = "Ана\xE2\x80\xA8", .DeviceType = 12,
         .DataDir = "/d", .S3Host = "::1", .CorsOrigins = {"https://a", "http://b:1"},
         .S3Credentials = {{"AK1", "s/k+1"}, {"AK2", "sk2"}}};
  EXPECT_EQ(Config::encode(d),
            "{\n  \"node_id\": \"id\",\n  \"port\": \"1\",\n  \"management_port\": \"2\",\n"
            "  \"signaling_url\": \"wss://x/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"signaling_token\": \"t\\\"\\\\\\n\\t\\u0001\",\n  \"storage_secret\": \"s\",\n"
            "  \"device_name\": \"Ана\\u2028\",\n  \"device_type\": 12,\n  \"data_dir\": \"/d\",\n"
            "  \"s3_host\": \"::1\",\n  \"cors_origins\": [\n    \"https://a\",\n    \"http://b:1\"\n  ],\n"
            "  \"s3_credentials\": [\n    {\n      \"access_key\": \"AK1\",\n      \"secret_key\": \"s/k+1\"\n    },\n"
            "    {\n      \"access_key\": \"AK2\",\n      \"secret_key\": \"sk2\"\n    }\n  ]\n}");
  Data back;
  ASSERT_TRUE(Config::decode(Config::encode(d), back));
  EXPECT_EQ(back, d);
}

TEST_F(ConfigTest, DataDirResolution) {
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path config;
    std::string dataDir;
    std::string want;
  };
  // A relative directory is joined to the config file's parent and normalised: /etc/kivo plus
  // ../store/ gives /etc/store, without the trailing slash. A relative config path is first
  // anchored at the working directory, and an empty one leaves the value unresolved.
  const Case cases[] = {
      {"/etc/kivo/config.json", "/srv/data", "/srv/data"},
      {"/etc/kivo/config.json", "./data", "/etc/kivo/data"},
      {"/etc/kivo/config.json", "../store/", "/etc/store"},
      {"config.json", "./data", (cwd / "data").string()},
      {"conf/config.json", "data", (cwd / "conf" / "data").string()},
      {"", "./data", "./data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Config::resolveDataDir(c.config, c.dataDir), c.want) << c.config << " " << c.dataDir;
  }
}

TEST_F(ConfigTest, AbsoluteDataDirUsedUnchangedAndRelativeFollowsFile) {
  fs::path p = dir_ / "cfg" / "config.json";
  fs::create_directories(p.parent_path());
  writeFile(p, R"({"data_dir": "/var/lib/kivo-test-abs"})");
  auto a = Config::Ensure(p);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Snapshot().DataDir, "/var/lib/kivo-test-abs");

  writeFile(p, R"({"data_dir": "store"})");
  auto b = Config::Ensure(p);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Snapshot().DataDir, (dir_ / "cfg" / "store").string());
}

TEST_F(ConfigTest, SetupCompleteNeedsAllThree) {
  fs::path p = dir_ / "config.json";
  writeFile(p, R"({"signaling_token": "t", "storage_secret": "s"})");
  auto cfg = Config::Ensure(p);
  ASSERT_TRUE(cfg);
  EXPECT_FALSE((*cfg)->SetupComplete());
  ASSERT_TRUE((*cfg)->Update([](Data& d) { d.SignalingURL = "wss://signal.example"; }));
  EXPECT_TRUE((*cfg)->SetupComplete());
  // Token and URL are still set, so the emptied secret alone must turn the result back to false.
  ASSERT_TRUE((*cfg)->Update([](Data& d) { d.StorageSecret.clear(); }));
  EXPECT_FALSE((*cfg)->SetupComplete());
}

TEST_F(ConfigTest, FailedWriteChangesNeitherMemoryNorFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::path sub = dir_ / "ro";
  fs::create_directory(sub);
  fs::path p = sub / "config.json";
  auto cfg = Config::Ensure(p);
  ASSERT_TRUE(cfg);
  std::string before = readFile(p);
  // Without write permission on the directory no new entry can be created in it, though the
  // existing file stays readable.
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  auto st = (*cfg)->Update([](Data& d) { d.DeviceName = "new"; });
  // Restored before the checks, since TearDown could not delete the file from a read-only
  // directory.
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_FALSE(st);
  // Memory keeps what the file holds: a restart would not bring the change back.
  EXPECT_NE((*cfg)->Snapshot().DeviceName, "new");
  EXPECT_EQ(readFile(p), before);
}

TEST_F(ConfigTest, FailedWriteWhenTargetIsDirectory) {
  // Works as root too: rename of a file over a non-empty directory fails.
  fs::path p = dir_ / "config.json";
  auto cfg = Config::Ensure(p);
  ASSERT_TRUE(cfg);
  // The swap comes after Ensure has loaded the file, so only the write inside Update meets the
  // directory.
  fs::remove(p);
  fs::create_directories(p / "x");
  auto st = (*cfg)->Update([](Data& d) { d.DeviceType = 5; });
  EXPECT_FALSE(st);
  EXPECT_NE((*cfg)->Snapshot().DeviceType, 5);
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST_F(ConfigTest, LeftoverTempFileIsNarrowedTo0600) {
  fs::path p = dir_ / "config.json";
  writeFile(p.string() + ".tmp", "stale");
  // Opening an existing file does not apply the creation mode, so a leftover with mode 0777 would
  // pass its wide permissions on to config.json unless they are narrowed explicitly.
  fs::permissions(p.string() + ".tmp", fs::perms::all);
  auto cfg = Config::Ensure(p);
  ASSERT_TRUE(cfg);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, ConcurrentUpdatesAndSnapshotsStayConsistent) {
  fs::path p = dir_ / "config.json";
  auto cfg = Config::Ensure(p);
  ASSERT_TRUE(cfg);
  // Sets up the invariant the reader checks. The default device name is the host name, which would
  // be counted as torn before the first writer ran.
  ASSERT_TRUE((*cfg)->Update([](Data& d) {
    d.DeviceType = 0;
    d.DeviceName = "0";
  }));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      Data d = (*cfg)->Snapshot();
      // Each update sets both fields to the same number.
      if (d.DeviceName != std::to_string(d.DeviceType)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        // Writer 0 uses 0 to 49 and writer 1 uses 1000 to 1049, so a mix of two updates cannot
        // look consistent by chance.
        int n = w * 1000 + i;
        EXPECT_TRUE((*cfg)->Update([n](Data& d) {
          d.DeviceType = n;
          d.DeviceName = std::to_string(n);
        }));
      }
    });
  }
  // The writers are joined before stop is set, so the reader keeps taking snapshots until the last
  // update is done.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto back = Config::Ensure(p);
  ASSERT_TRUE(back);
  // Whichever update came last must be last both in memory and on disk; saving outside the order
  // of the memory changes could make the two differ.
  EXPECT_EQ((*back)->Snapshot(), (*cfg)->Snapshot());
}

}  // namespace
}  // namespace kivo::nodecfg
