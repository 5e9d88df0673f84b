/*
 * Checks the volume and directory measurements against real files and system calls. The fixture
 * gives each test a fresh directory under /tmp; the tests fill it with files of known length and
 * compare the results with sums worked out by hand or with statvfs. Cleanup has to undo the
 * permission change of one test before it can delete the tree. The last test replaces one of the
 * Meter's functions with a stub.
 */
#include "diskstat/diskstat.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace kivo::diskstat {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class DiskstatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-diskstat-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::path(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // Without its permissions back, the locked directory could not be listed and remove_all would
    // fail for a user other than root. Only one test creates it; in the others ec absorbs the
    // error for the absent path.
    fs::permissions(dir_ / "data" / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(DiskstatTest, StatMeasuresTheVolumeAvailableToTheCaller) {
  auto s = Stat(dir_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_GT(s->Total, 0u);
  EXPECT_LE(s->Free, s->Total);
  // Available to the caller (f_bavail), which excludes reserved blocks.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
  EXPECT_EQ(s->Total, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
  std::uint64_t avail = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // 256 << 20 is 256 MiB, allowed in both directions because the two measurements are taken at
  // different moments.
  std::uint64_t slack = 256ull << 20;  // other processes write meanwhile
  EXPECT_LE(s->Free, avail + slack);
  EXPECT_GE(s->Free + slack, avail);
  // A file on the volume measures the same volume.
  writeFile(dir_ / "f", 1);
  auto f = Stat(dir_ / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Total, s->Total);
}

TEST_F(DiskstatTest, StatErrors) {
  auto missing = Stat(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos) << missing.error().message();
  // The explicit length 8 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would end at "/tmp/a".
  auto nul = Stat(fs::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "diskstat: path contains a NUL character");
}

TEST_F(DiskstatTest, DirSizeSumsFilesOnly) {
  fs::path data = dir_ / "data";
  writeFile(data / "index.db", 4096);
  writeFile(data / "index.db-wal", 100);
  writeFile(data / "objects" / "ab" / "blob1", 12345);
  writeFile(data / "objects" / "cd" / "blob2", 1);
  writeFile(data / "cache" / "previews" / "p.jpg", 50);
  writeFile(data / "tmp" / "empty", 0);
  fs::create_directories(data / "emptydir");
  // Directories and the empty file add nothing, so the total is 16592 bytes, with 12345 + 1 =
  // 12346 of them below objects.
  EXPECT_EQ(DirSize(data), 4096u + 100 + 12345 + 1 + 50);
  EXPECT_EQ(DirSize(data / "objects"), 12346u);
  EXPECT_EQ(DirSize(dir_ / "missing"), 0u);
}

TEST_F(DiskstatTest, DirSizeOfEmptyFilesIsZero) {
  for (int i = 0; i < 5; ++i) writeFile(dir_ / "data" / ("sub" + std::to_string(i)) / "e", 0);
  EXPECT_EQ(DirSize(dir_ / "data"), 0u);
}

TEST_F(DiskstatTest, LinksAreNotFollowedBelowTheRoot) {
  writeFile(dir_ / "outside" / "big", 1 << 20);
  writeFile(dir_ / "data" / "small", 10);
  fs::create_directory_symlink(dir_ / "outside", dir_ / "data" / "link");
  // The link counts with its own size (the length of its target text), not the target's.
  std::uint64_t linkSize = (dir_ / "outside").string().size();
  EXPECT_EQ(DirSize(dir_ / "data"), 10 + linkSize);
  // A data directory that is itself a link is measured where it points.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "moved");
  EXPECT_EQ(DirSize(dir_ / "moved"), 1u << 20);
}

TEST_F(DiskstatTest, UnreadableSubdirectoryIsSkipped) {
  writeFile(dir_ / "data" / "a", 7);
  writeFile(dir_ / "data" / "locked" / "hidden", 1000);
  fs::permissions(dir_ / "data" / "locked", fs::perms::none);
  // Permission bits stop an ordinary user, so the direct call is enough here: the 1000 hidden
  // bytes drop out and 7 remain.
  if (::geteuid() != 0) {
    EXPECT_EQ(DirSize(dir_ / "data"), 7u);
    return;
  }
  // Root reads every directory: measure from a child that runs as nobody.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit code 2 tells a failed switch of user from a wrong size, which gives 1. _exit ends the
    // child without running the test program's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(DirSize(dir_ / "data") == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DiskstatTest, MeterDefaultsToTheRealFunctions) {
  writeFile(dir_ / "x", 3);
  Meter m;
  EXPECT_EQ(m.dirSize(dir_), 3u);
  EXPECT_TRUE(m.stat(dir_));
  m.stat = [](const fs::path&) -> Result<VolumeSpace> { return fail("boom"); };
  EXPECT_EQ(m.stat(dir_).error().message(), "boom");
}

}  // namespace
}  // namespace kivo::diskstat
