// Multipart uploads in the store: the on-disk format (files written by earlier builds
// must still complete), failed parts leaving nothing behind, and the start-up sweep.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/bytes.hpp"
#include "store/multipart.hpp"
#include "fixture.hpp"
#include "verid/verid.hpp"

namespace kivo::store::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::size_t tempFilesIn(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".tmp-")) ++n;
  return n;
}

class MultipartTest : public StoreTest {
 protected:
  void SetUp() override {
    env_ = hooks_;
    StoreTest::SetUp();
    ASSERT_TRUE(s_->CreateBucket("b", "b"));
  }
  fs::path root() const { return dir_ / "multipart"; }
  std::shared_ptr<HookEnv> hooks_ = std::make_shared<HookEnv>();
};

// The files as this and earlier builds write them, byte for byte: an upload left
// unfinished by one build is listed and completed by the next.
TEST_F(MultipartTest, OnDiskFormatIsReadAndWrittenAsBefore) {
  MultipartUploads uploads(*s_);
  auto id = uploads.Create("b", "k", "video/mp4", UserMeta{{"mtime", "1"}});
  ASSERT_TRUE(id) << id.error().message();
  const std::string meta = readFile(root() / *id / "meta");
  const std::string created = meta.substr(meta.rfind('\n', meta.size() - 2) + 1);  // the user metadata line
  const std::string head = "kivo-multipart 1\n" + bytes::hexLower("b") + "\n" + bytes::hexLower("k") + "\n" +
                           bytes::hexLower("video/mp4") + "\n";
  EXPECT_TRUE(meta.starts_with(head)) << meta;
  EXPECT_EQ(created, bytes::hexLower("mtime") + "=" + bytes::hexLower("1") + "\n");
  auto etag = uploads.PutPart(*id, 7, readerFromString("seven"));
  ASSERT_TRUE(etag);
  EXPECT_EQ(readFile(root() / *id / "p00007"), "kivo-part " + md5Hex("seven") + "\nseven");

  // An upload written by hand in that format, with a part of each naming.
  const std::string old = "0123456789abcdef0123456789abcdef";
  writeFile(root() / old / "meta", "kivo-multipart 1\n" + bytes::hexLower("b") + "\n" + bytes::hexLower("old") +
                                       "\n" + bytes::hexLower("text/plain") + "\n1700000000000\n");
  writeFile(root() / old / "p00001", "kivo-part " + md5Hex("first,") + "\nfirst,");
  writeFile(root() / old / ("p00002-" + md5Hex("second")), "second");
  auto listed = uploads.List("b", "o");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, old);
  EXPECT_EQ(listed[0].createdMs, 1700000000000);
  auto parts = uploads.Parts(old);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size, 6);
  EXPECT_EQ(parts[1].etag, md5Hex("second"));

  const std::vector<PartRef> wanted{{1, md5Hex("first,")}, {2, md5Hex("second")}};
  {
    // A completion dropped before it assembled gives the upload back.
    auto dropped = uploads.BeginCompletion(old, wanted);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_TRUE(uploads.Find(old).error().is(ErrNoSuchUpload));
  }
  auto c = uploads.BeginCompletion(old, wanted);
  ASSERT_TRUE(c) << c.error().message();
  auto v = c->Assemble();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(content(*v), "first,second");
  EXPECT_EQ(v->ContentType, "text/plain");
  EXPECT_EQ(readFile(root() / "completed" / old), "kivo-multipart-done 1\n" + bytes::hexLower("b") + "\n" +
                                                      bytes::hexLower("old") + "\n" + v->VersionID + "\n" +
                                                      md5Hex("first,second") + "\n");
  EXPECT_FALSE(fs::exists(root() / old));
}

// A part that fails half way, while reading or on the disk, leaves no temporary file and
// the part stored before it untouched.
TEST_F(MultipartTest, FailedPartLeavesNothingBehind) {
  MultipartUploads uploads(*s_);
  auto id = uploads.Create("b", "k", "", {});
  ASSERT_TRUE(id);
  ASSERT_TRUE(uploads.PutPart(*id, 1, readerFromString("kept")));
  const std::string big(3 * kPumpBlock + 5, 'x');
  std::size_t off = 0;
  Reader brokenMidway = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    if (off >= big.size() / 2) return fail("connection reset");
    std::size_t k = std::min(n, big.size() / 2 - off);
    std::memcpy(buf, big.data() + off, k);
    off += k;
    return k;
  };
  auto r = uploads.PutPart(*id, 1, brokenMidway);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().reading);
  EXPECT_EQ(tempFilesIn(root() / *id), 0u);

  hooks_->set([](std::string_view point, const fs::path&) -> Status {
    return point == "sync dir" ? fail("injected disk error") : ok();
  });
  r = uploads.PutPart(*id, 2, readerFromString(big));
  hooks_->set(nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().reading);
  EXPECT_EQ(tempFilesIn(root() / *id), 0u);

  auto parts = uploads.Parts(*id);
  ASSERT_GE(parts.size(), 1u);
  EXPECT_EQ(parts[0].etag, md5Hex("kept"));
  // After the upload is gone a part is refused as such, and no file is made for it.
  ASSERT_TRUE(uploads.Abort(*id));
  r = uploads.PutPart(*id, 3, readerFromString("late"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().error.is(ErrNoSuchUpload));
  EXPECT_FALSE(fs::exists(root() / *id));
}

// What a crash leaves is settled at the next start: each kind of leftover is removed
// or restored, and nothing else is touched.
TEST_F(MultipartTest, SweepSettlesEveryLeftover) {
  const std::string part = "kivo-part " + md5Hex("p") + "\np";
  const std::string meta = "kivo-multipart 1\n" + bytes::hexLower("b") + "\n" + bytes::hexLower("k") + "\n\n1\n";
  const std::string idA = std::string(32, 'a'), idB = std::string(32, 'b'), idC = std::string(32, 'c'),
                    idD = std::string(32, 'd'), idE = std::string(32, 'e');
  const std::string notCommitted = s_->NewVersionID(), committed = s_->NewVersionID();
  ASSERT_TRUE(s_->PutVersionWithID(committed, "b", "k", "", readerFromString("p")));
  // A kept upload with a part being written.
  writeFile(root() / idA / "meta", meta);
  writeFile(root() / idA / "p00001", part);
  writeFile(root() / idA / ".tmp-0011223344556677", "half");
  // An upload whose creation did not finish.
  writeFile(root() / idB / ".tmp-meta-0011223344556677", "half");
  // An abort under way.
  writeFile(root() / (".abort-" + idC + "-0a0b0c0d") / "meta", meta);
  // A completion that did not commit its version, and one that did (record not written).
  writeFile(root() / (".complete-" + idD + "-" + notCommitted) / "meta", meta);
  writeFile(root() / (".complete-" + idD + "-" + notCommitted) / "p00001", part);
  writeFile(root() / (".complete-" + idE + "-" + committed) / "meta", meta);
  writeFile(root() / (".complete-" + idE + "-" + committed) / "p00001", part);
  // A record being written.
  writeFile(root() / "completed" / (".tmp-" + idA + "-0011223344556677"), "half");

  s_->Uploads().Sweep();
  MultipartUploads uploads(*s_);
  struct Case {
    std::string id;
    bool upload;     // still (or again) an upload
    bool completed;  // has a completion record
  } cases[] = {{idA, true, false}, {idB, false, false}, {idC, false, false}, {idD, true, false}, {idE, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 1));
    EXPECT_EQ(uploads.Find(c.id).has_value(), c.upload);
    EXPECT_EQ(uploads.FindCompleted(c.id).has_value(), c.completed);
    if (c.upload) {
      EXPECT_EQ(uploads.Parts(c.id).size(), 1u);
      EXPECT_EQ(tempFilesIn(root() / c.id), 0u);
    }
  }
  EXPECT_EQ(uploads.FindCompleted(idE)->versionId, committed);
  EXPECT_EQ(uploads.FindCompleted(idE)->etag, md5Hex("p"));
  // Only the two uploads, the completed directory and its one record are left.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root())) entries += e.path().filename() != "completed";
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(countFiles(root() / "completed"), 1u);
}

}  // namespace
}  // namespace kivo::store::testing
