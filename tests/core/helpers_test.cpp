// The small shared helpers: hex, UUIDs, HTTP dates, ASCII case folding, digests and
// directory creation, atomic file writes and the data directory lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "core/bytes.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace kivo {
namespace {

TEST(Helpers, HexOfBytes) {
  EXPECT_EQ(bytes::hexLower(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(bytes::hexLower(""), "");
}

TEST(Helpers, UuidsAreVersion4AndDistinct) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = bytes::uuidV4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << *id;
  }
}

TEST(Helpers, HttpDates) {
  struct Case {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1136214245999, "Mon, 02 Jan 2006 15:04:05 GMT"},  // milliseconds are cut off
      {951782400000, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799000, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& tc : cases) EXPECT_EQ(text::httpDate(tc.ms), tc.want) << tc.ms;
}

TEST(Helpers, EqualsFoldIsAsciiOnly) {
  EXPECT_TRUE(text::equalsFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(text::equalsFold("", ""));
  EXPECT_FALSE(text::equalsFold("abc", "abcd"));
  EXPECT_FALSE(text::equalsFold("[", "{"));  // 0x5b and 0x7b differ by 32 but are not letters
  EXPECT_FALSE(text::equalsFold("\xc3\x84", "\xc3\xa4"));  // Ä and ä: not ASCII
}

TEST(Helpers, Digests) {
  EXPECT_EQ(bytes::hexLower(digest::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(bytes::hexLower(digest::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  digest::Digest d(digest::Algorithm::SHA1);
  d.update("a");
  d.update("bc");
  EXPECT_EQ(bytes::hexLower(d.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231, test case 2.
  EXPECT_EQ(bytes::hexLower(digest::hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Helpers, MkdirAllAndSyncDir) {
  auto base = std::filesystem::temp_directory_path() / ("kivo-helpers-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  ASSERT_TRUE(files::mkdirAll(base / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(base / "a" / "b" / "c"));
  EXPECT_TRUE(files::mkdirAll(base / "a"));  // existing: fine
  EXPECT_TRUE(files::syncDir(base / "a"));
  { std::ofstream(base / "file") << "x"; }
  auto st = files::mkdirAll(base / "file" / "sub");
  ASSERT_FALSE(st);
  // The component that is not a directory is the one named.
  EXPECT_EQ(st.error().message(), "mkdir " + (base / "file").string() + ": not a directory");
  EXPECT_FALSE(files::syncDir(base / "missing"));
  // Syncing many at once, below and above the count that syncs the whole file system;
  // a path that is gone fails either way, naming the context.
  std::vector<std::filesystem::path> written;
  for (std::size_t i = 0; i < files::kSyncWholeFrom + 1; ++i) {
    written.push_back(base / ("f" + std::to_string(i)));
    std::ofstream(written.back()) << i;
  }
  const std::vector<std::filesystem::path> dirs{base};
  for (std::size_t n : {std::size_t{1}, written.size()}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(files::syncMany(std::span(written).first(n), dirs, "sync batch"));
    auto gone = files::syncMany(std::span(written).first(n), std::vector{base / "missing"}, "sync batch");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message().starts_with("sync batch: ")) << gone.error().message();
    EXPECT_NE(gone.error().message().find((base / "missing").string()), std::string::npos) << gone.error().message();
  }
  std::filesystem::remove_all(base);
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Helpers, WriteAtomicReplacesWholeOrNotAtAll) {
  auto base = std::filesystem::temp_directory_path() / ("kivo-atomic-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  const auto p = base / "state.json";
  ASSERT_TRUE(files::writeAtomic(p, "one", {.mode = 0600}));
  ASSERT_TRUE(files::writeAtomic(p, "two", {.mode = 0600}));
  EXPECT_EQ(readAll(p), "two");
  struct stat sb {};
  ASSERT_EQ(::stat(p.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(base / "state.json.tmp"));
  // A failing rename (a directory in the way) leaves no temp file behind.
  std::filesystem::create_directories(base / "dir.json" / "x");
  auto st = files::writeAtomic(base / "dir.json", "three");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename ")) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(base / "dir.json.tmp"));
  EXPECT_FALSE(files::writeAtomic(base / "missing" / "f", "x"));
  std::filesystem::remove_all(base);
}

TEST(Helpers, DirLockIsExclusiveAndNamesItsHolder) {
  auto base = std::filesystem::temp_directory_path() / ("kivo-lock-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  const auto p = base / "kivo-node.lock";
  {
    auto held = files::DirLock::acquire(p);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(readAll(p), std::to_string(::getpid()) + "\n");
    auto second = files::DirLock::acquire(p);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(files::ErrLocked));
    EXPECT_EQ(second.error().message(), p.string() + " is held by process " + std::to_string(::getpid()));
    // Another process is refused as well, and told who holds the lock.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto other = files::DirLock::acquire(p);
      bool named = !other && other.error().is(files::ErrLocked) &&
                   other.error().message().ends_with("held by process " + std::to_string(::getppid()));
      ::_exit(named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Moving the lock keeps it held.
    files::DirLock moved = std::move(*held);
    EXPECT_FALSE(files::DirLock::acquire(p));
  }
  // Released with its owner; a stale pid in the file does not block.
  std::ofstream(p) << "999999999\n";
  auto again = files::DirLock::acquire(p);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(readAll(p), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(files::DirLock::acquire(base / "missing" / "kivo-node.lock"));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace kivo
