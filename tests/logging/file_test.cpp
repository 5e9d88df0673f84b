/*
 * Exercises file logging against a real directory: backup names, rotation by size, pruning of old
 * backups, and setups that succeed, fail or run without a usable standard error. The fixture gives
 * each test its own temporary directory and reinstalls the earlier logger afterwards, because a
 * successful Setup replaces the one the free logging functions use. Some tests go through Setup
 * and those functions; others drive RotatingFile directly with a 100-byte limit, so that a few
 * short lines are enough to rotate. Results are checked by reading the files back from disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "logging/rotating_file.hpp"
#include "logging/sink.hpp"

namespace kivo::logging {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that byte and newline counts match the disk. A file that cannot be opened
// gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns every name except logFileName, so unrelated files are listed too. Directory order is
// unspecified; sorting puts timestamped names in time order.
std::vector<std::string> backupsIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n != logFileName) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Points standard error at /dev/null while alive, so bulk records stay out of the output.
struct QuietStderr {
  QuietStderr() : saved(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
  int saved;
};

class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kivo-logging-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::path(tmpl);
    previous_ = installed();
  }
  void TearDown() override {
    // The earlier logger goes back in before the directory is deleted, so later records no longer
    // head for a removed path.
    install(previous_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::shared_ptr<Logger> previous_;
};

TEST_F(FileLogTest, BackupName) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797243606)) + std::chrono::microseconds(123999);
  EXPECT_EQ(RotatingFile::backupName("kivo-node.log", t), "kivo-node-2026-12-14T10-20-06.123.log");
  EXPECT_EQ(RotatingFile::backupName("plain", t), "plain-2026-12-14T10-20-06.123");
}

TEST_F(FileLogTest, SetupAppendsToEarlierRunsAndReopensAfterClose) {
  fs::path logs = dir_ / "data" / "logs";
  fs::create_directories(logs);
  { std::ofstream(logs / logFileName) << "earlier run\n"; }

  QuietStderr quiet;
  auto closer = logging::Setup(dir_ / "data", Level::Info);
  ASSERT_TRUE(closer) << closer.error().message();
  debug("dropped below level");
  info("first", {{"n", 1}});
  (*closer)->close();
  // A record after close reopens the file and appends.
  info("after close");
  (*closer)->close();

  std::string text = readFile(logs / logFileName);
  // rfind with position 0 can match only at the very start, which makes it a prefix test: the old
  // content must still come first.
  ASSERT_EQ(text.rfind("earlier run\n", 0), 0u) << text;
  EXPECT_NE(text.find(" level=INFO msg=first n=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" msg=\"after close\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(FileLogTest, SetupCreatesLogsDirectory) {
  ::umask(022);
  QuietStderr quiet;
  auto closer = logging::Setup(dir_ / "a" / "b", Level::Debug);
  ASSERT_TRUE(closer);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "logs").c_str(), &st), 0);
  // The mask drops the file type bits. With umask 022 in force, a directory requested as 0777 or
  // 0755 ends up as 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The file appears only with the first record.
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "logs" / logFileName));
  debug("hello");
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "logs" / logFileName));
}

TEST_F(FileLogTest, SetupFailureKeepsPreviousLogger) {
  { std::ofstream(dir_ / "file") << "x"; }
  // Must exist before Setup runs: this capture is the previous logger that has to survive the
  // failure. Setup fails because its data directory is a regular file.
  CaptureLogs cap;
  auto closer = logging::Setup(dir_ / "file", Level::Info);
  ASSERT_FALSE(closer);
  EXPECT_NE(closer.error().message().find("mkdir"), std::string::npos) << closer.error().message();
  info("still captured");
  EXPECT_EQ(cap.withMsg("still captured").size(), 1u);
}

TEST_F(FileLogTest, RotatesPastOneMiBWithUTCBackupName) {
  QuietStderr quiet;
  auto before = std::chrono::system_clock::now();
  auto closer = logging::Setup(dir_, Level::Info);
  ASSERT_TRUE(closer);
  // 102400 bytes of padding: ten records carry 1024000 bytes, leaving 24576 below 1 MiB (1048576)
  // for the other fields, while eleven carry 1126400.
  const std::string filler(100 * 1024, 'x');
  int n = 0;
  // 10 records of ~100 KiB stay below 1 MiB; the 11th would pass it.
  for (; n < 10; ++n) info("fill", {{"n", n}, {"pad", filler}});
  EXPECT_TRUE(backupsIn(dir_ / "logs").empty());
  info("fill", {{"n", n}, {"pad", filler}});
  auto after = std::chrono::system_clock::now();

  auto backups = backupsIn(dir_ / "logs");
  ASSERT_EQ(backups.size(), 1u);
  // The timestamps are fixed-width, largest unit first, so comparing the names as strings compares
  // the times. The backup must fall between the two clock readings, with a millisecond of slack at
  // the top.
  std::string lo = RotatingFile::backupName(logFileName, before);
  std::string hi = RotatingFile::backupName(logFileName, after + std::chrono::milliseconds(1));
  EXPECT_LE(lo, backups[0]);
  EXPECT_GE(hi, backups[0]);
  EXPECT_LE(fs::file_size(dir_ / "logs" / backups[0]), maxLogFileBytes);
  // The new file holds exactly the record that did not fit.
  std::string current = readFile(dir_ / "logs" / logFileName);
  EXPECT_NE(current.find(" n=10 "), std::string::npos);
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
}

TEST_F(FileLogTest, SixRotationsKeepNewestFiveBackupsAndNoLineIsSplit) {
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  // A stale file that only looks a bit like a backup is never touched.
  { std::ofstream(logs / "kivo-node-notes.log") << "keep"; }
  RotatingFile f(logs, logFileName, 100, maxLogBackups);
  // Each 40-byte line: two fit in 100 bytes, the third rotates.
  std::vector<std::string> written;
  for (int i = 0; i < 14; ++i) {
    char buf[64];
    // 8 characters of prefix, 31 letters and a newline make 40 bytes. The assertion below guards
    // this, since the expected rotation count depends on it.
    std::snprintf(buf, sizeof buf, "line %02d %s\n", i, std::string(31, 'a' + i % 26).c_str());
    ASSERT_EQ(std::string(buf).size(), 40u);
    written.push_back(buf);
    ASSERT_TRUE(f.write(buf));
  }
  // 14 lines = 7 files of 2 lines: 6 rotations, the oldest backup deleted.
  auto backups = backupsIn(logs);
  // backupsIn lists the notes file as well, so it is taken out before counting.
  backups.erase(std::remove(backups.begin(), backups.end(), "kivo-node-notes.log"), backups.end());
  ASSERT_EQ(backups.size(), 5u);
  EXPECT_TRUE(fs::exists(logs / "kivo-node-notes.log"));
  std::string all;
  for (auto& b : backups) {
    ASSERT_EQ(b.rfind("kivo-node-", 0), 0u);
    all += readFile(logs / b);
  }
  all += readFile(logs / logFileName);
  std::string want;
  for (size_t i = 2; i < written.size(); ++i) want += written[i];
  EXPECT_EQ(all, want);
}

TEST_F(FileLogTest, OversizedLineGoesAloneIntoFreshFile) {
  RotatingFile f(dir_, "t.log", 100, 5);
  ASSERT_TRUE(f.write("short\n"));
  std::string big(250, 'b');
  big += '\n';
  // 251 bytes exceed the limit of 100 even in an empty file. The short line is rotated out first,
  // and the next write rotates the big one out.
  ASSERT_TRUE(f.write(big));
  ASSERT_TRUE(f.write("next\n"));
  EXPECT_EQ(readFile(dir_ / "t.log"), "next\n");
  std::string all;
  for (auto& b : backupsIn(dir_)) {
    // The live file here is not called logFileName, so backupsIn returns it along with the
    // backups.
    if (b != "t.log") all += readFile(dir_ / b);
  }
  EXPECT_EQ(all, "short\n" + big);
}

TEST_F(FileLogTest, RecordsReachFileWhenStderrIsClosed) {
  // Standard error open read-only: every write to it fails.
  int saved = ::dup(2);
  int ro = ::open("/dev/null", O_RDONLY);
  ::dup2(ro, 2);
  ::close(ro);
  auto closer = logging::Setup(dir_, Level::Info);
  info("no console");
  ::dup2(saved, 2);
  ::close(saved);
  // Asserted only after standard error is restored: a fatal assertion returns at once and would
  // leave descriptor 2 read-only for later tests.
  ASSERT_TRUE(closer);
  std::string text = readFile(dir_ / "logs" / logFileName);
  EXPECT_NE(text.find("msg=\"no console\""), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace kivo::logging
