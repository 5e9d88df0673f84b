#include "version/version.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace kivo::version {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-version-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::path(tmpl);
    ::unsetenv("KIVO_VERSION_FILE");
  }
  void TearDown() override {
    ::unsetenv("KIVO_VERSION_FILE");
    fs::remove_all(dir_);
  }
  // dir_/l1/l2/.../ln
  fs::path nested(int n) {
    fs::path p = dir_;
    for (int i = 1; i <= n; ++i) p /= "l" + std::to_string(i);
    fs::create_directories(p);
    return p;
  }

  fs::path dir_;
};

TEST_F(VersionTest, ReadIfExists) {
  writeFile(dir_ / "a", "1.4.2\n");
  writeFile(dir_ / "blank", " \n\t\n");
  writeFile(dir_ / "inner", "  2.0.0 beta \r\n");
  fs::create_directories(dir_ / "dir");
  EXPECT_EQ(readIfExists(dir_ / "a"), "1.4.2");
  EXPECT_EQ(readIfExists(dir_ / "inner"), "2.0.0 beta");
  EXPECT_EQ(readIfExists(dir_ / "blank"), "");
  EXPECT_EQ(readIfExists(dir_ / "missing"), "");
  EXPECT_EQ(readIfExists(dir_ / "dir"), "");
  EXPECT_EQ(readIfExists(""), "");
}

TEST_F(VersionTest, EnvironmentFileWins) {
  writeFile(dir_ / "v.txt", "1.4.2\n");
  writeFile(dir_ / "prog" / "VERSION", "9.9.9");
  ::setenv("KIVO_VERSION_FILE", (dir_ / "v.txt").c_str(), 1);
  EXPECT_EQ(find(dir_ / "prog", dir_), "1.4.2");
  // A blank or missing file named by the variable falls through to the search.
  writeFile(dir_ / "v.txt", "\n");
  EXPECT_EQ(find(dir_ / "prog", dir_), "9.9.9");
  ::setenv("KIVO_VERSION_FILE", (dir_ / "nope").c_str(), 1);
  EXPECT_EQ(find(dir_ / "prog", dir_), "9.9.9");
}

TEST_F(VersionTest, ProgramDirectoryBeatsCurrentDirectory) {
  writeFile(dir_ / "prog" / "bin" / "VERSION", "1.0.0");
  writeFile(dir_ / "cwd" / "VERSION", "2.0.0");
  EXPECT_EQ(find(dir_ / "prog" / "bin", dir_ / "cwd"), "1.0.0");
  // Program path unknown, or nothing found above it: the current directory counts.
  EXPECT_EQ(find(std::nullopt, dir_ / "cwd"), "2.0.0");
  EXPECT_EQ(find(dir_ / "cwd" / ".." / "prog", dir_ / "cwd"), "2.0.0");
  EXPECT_EQ(find(dir_ / "prog", dir_ / "elsewhere"), unknownVersion);
  EXPECT_EQ(find(std::nullopt, std::nullopt), unknownVersion);
}

TEST_F(VersionTest, SearchUpLooksAtEightDirectories) {
  fs::path deep = nested(9);
  // Seven levels above the start is the eighth directory looked at: found.
  writeFile(dir_ / "l1" / "l2" / "VERSION", "seven-up");
  EXPECT_EQ(searchUp(deep), "seven-up");
  fs::remove(dir_ / "l1" / "l2" / "VERSION");
  // Eight and nine levels above: not found.
  writeFile(dir_ / "l1" / "VERSION", "eight-up");
  writeFile(dir_ / "VERSION", "nine-up");
  EXPECT_EQ(searchUp(deep), "");
  EXPECT_EQ(find(deep, std::nullopt), unknownVersion);
  // A blank VERSION on the way is skipped, the next one up counts.
  writeFile(deep / "VERSION", "  ");
  writeFile(deep.parent_path() / "VERSION", "parent");
  EXPECT_EQ(searchUp(deep), "parent");
  // The search stops at the root.
  EXPECT_EQ(searchUp("/"), readIfExists("/VERSION"));
}

TEST_F(VersionTest, GetIsComputedOnceForAllThreads) {
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = Get(); });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_FALSE(got[0].empty());
  // Later changes to the environment do not change the cached answer.
  writeFile(dir_ / "later", "5.5.5");
  ::setenv("KIVO_VERSION_FILE", (dir_ / "later").c_str(), 1);
  EXPECT_EQ(Get(), got[0]);
}

}  // namespace
}  // namespace kivo::version
