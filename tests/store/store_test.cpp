/*
 * Checks the store's everyday behaviour on a real directory and database: opening, closing and
 * reopening, blob and preview files, the clock, transactions, hooks and the text helpers. Tests of
 * a failing open create their own temporary directory and delete it, while the others use the
 * fixture's open store. Many go below the public calls through internals() to look at paths, meta
 * rows and connections. reopen() starts a store on the same directory with the current env_, so a
 * test that pins the time replaces env_ first.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "hlc/hlc.hpp"
#include "store/sqlite.hpp"
#include "verid/verid.hpp"

namespace kivo::store::testing {
namespace {

TEST(StoreOpen, EmptyNodeIDFailsAndCreatesNothing) {
  // The directory is a child that doesn't exist yet, so finding it afterwards would show that Open
  // touched the disk before checking its options.
  auto dir = makeTempDir() / "data";
  auto r = Store::Open(Options{dir.string(), ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "store: NodeID required");
  EXPECT_FALSE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir.parent_path());
}

TEST(StoreOpen, MkdirFailureIsReported) {
  auto base = makeTempDir();
  // A regular file as parent makes the mkdir fail whatever rights the test runs with; the system's
  // own error text after the prefix is left open.
  std::ofstream(base / "file") << "x";
  auto r = Store::Open(Options{(base / "file" / "data").string(), "n"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("store: mkdir " + (base / "file" / "data").string() + ": "))
      << r.error().message();
  std::filesystem::remove_all(base);
}

TEST(StoreOpen, UnusableDatabaseFileFailsSchema) {
  auto base = makeTempDir();
  std::filesystem::create_directories(base / "index.db");  // a directory where the file should be
  auto r = Store::Open(Options{base.string(), "n"});
  ASSERT_FALSE(r.has_value());
  // The broken database shows up when the schema is applied, so the error names that step.
  EXPECT_TRUE(r.error().message().starts_with("store: apply schema: ")) << r.error().message();
  std::filesystem::remove_all(base);
}

TEST_F(StoreTest, LayoutPragmasAndSchemaVersion) {
  for (auto d : {"objects", "tmp", "cache/previews"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((dir_ / d).c_str(), &sb), 0) << d;
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
  }
  EXPECT_EQ(internals().metaGet("schema_version"), "9");
  // A missing key reads as an empty string, not as an error.
  EXPECT_EQ(internals().metaGet("missing"), "");
  // Every pooled connection carries the pragmas: hold several at once.
  std::atomic<int> checked{0};
  std::vector<std::thread> ts;
  std::atomic<int> inside{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto st = internals().withConn([&](sqlite::Conn& c) -> Status {
        // Each thread keeps its connection until four are inside, so the pool can't serve them all
        // with one. The store must allow four at once, or the loop would not end.
        ++inside;
        while (inside.load() < 4) std::this_thread::yield();  // four connections open at once
        auto q = [&](const char* sql) {
          auto s = c.prepare(sql);
          EXPECT_TRUE(s.has_value());
          EXPECT_TRUE(s->step().value_or(false));
          return s->colText(0);
        };
        // WAL mode is stored in the database file, while the three settings below belong to a
        // connection and have to be made on each new one.
        EXPECT_EQ(q("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(q("PRAGMA busy_timeout"), "5000");
        EXPECT_EQ(q("PRAGMA foreign_keys"), "1");
        EXPECT_EQ(q("PRAGMA synchronous"), "2");  // FULL: a commit survives a power cut
        ++checked;
        return ok();
      });
      EXPECT_TRUE(st.has_value());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(checked.load(), 4);
}

TEST_F(StoreTest, ReopenKeepsDataRestoresClockAndEmptiesTmp) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  auto v = put("b", "k", "hello");
  const std::string wall = internals().metaGet("hlc_wall");
  const std::string counter = internals().metaGet("hlc_counter");
  auto stamp = hlc::Parse(v.HLC);
  ASSERT_TRUE(stamp);
  // The put saves its stamp in the meta table, so the stored clock equals the stamp of the last
  // version.
  EXPECT_EQ(wall, std::to_string(stamp->WallMs));
  EXPECT_EQ(counter, std::to_string(stamp->Counter));
  ASSERT_TRUE(s_->Close());
  // Leftovers of a crash, and a non-empty subdirectory, which stays.
  std::ofstream(dir_ / "tmp" / "put-leftover") << "partial";
  std::ofstream(dir_ / "tmp" / "preview-leftover") << "partial";
  std::filesystem::create_directories(dir_ / "tmp" / "sub");
  std::ofstream(dir_ / "tmp" / "sub" / "x") << "x";
  std::filesystem::create_directories(dir_ / "tmp" / "emptysub");
  // Physical time far behind the stored stamp: the clock resumes from the stored state.
  env_ = std::make_shared<PinnedTime>(5);
  reopen();
  auto next = internals().clock().Now();
  EXPECT_EQ(next.WallMs, stamp->WallMs);
  // With physical time behind, the wall part stays and the counter moves on: a stored (W, 0) gives
  // (W, 1).
  EXPECT_EQ(next.Counter, stamp->Counter + 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp" / "put-leftover"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp" / "preview-leftover"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp" / "emptysub"));
  // A non-empty directory is not emptied, so its file stays, while the empty one is removed.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tmp" / "sub" / "x"));
  auto cur = s_->GetCurrent("b", "k");
  ASSERT_TRUE(cur) << cur.error().message();
  EXPECT_EQ(content(*cur), "hello");
  EXPECT_EQ(internals().metaGet("schema_version"), "9");
}

// A blob renamed into place whose row never committed (a crash between the two) goes
// at the next open; blobs with rows, files that are no blobs, and a file written after
// the open began (one a writer could still commit) stay.
TEST_F(StoreTest, OpenRemovesOrphanBlobs) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  auto kept = put("b", "k", "committed");
  // The current version is now the marker, so the blob of the older version must be kept for its
  // own row's sake.
  ASSERT_TRUE(s_->DeleteObject("b", "k"));  // a delete marker: a row without a blob
  ASSERT_TRUE(s_->Close());
  // Plants a file at a blob path while the store is closed; blobPath and NewVersionID still work
  // then.
  auto blobAt = [&](const std::string& id, fs::file_time_type written) {
    fs::path p = internals().blobPath(id);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content of " << id;
    // Set after the stream is closed, because writing would move the time back to now.
    fs::last_write_time(p, written);
    return p;
  };
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const fs::path orphan = blobAt(s_->NewVersionID(), past);
  // As old as the orphan but not named like a version id, so its age must not be enough to remove
  // it.
  const fs::path notABlob = blobAt("notes.txt", past);
  // A time one hour ahead plays the part of a file written after the open began.
  const fs::path future = blobAt(s_->NewVersionID(), fs::file_time_type::clock::now() + std::chrono::hours(1));
  reopen();
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(notABlob));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_EQ(content(*s_->GetVersion("b", "k", kept.VersionID)), "committed");
}

TEST_F(StoreTest, FreshClockTakesPhysicalTime) {
  env_ = std::make_shared<PinnedTime>(1'700'000'000'000);
  reopen();
  auto st = internals().clock().Now();
  // Physical time is ahead of the stored state, so the clock takes it as it is and the counter
  // starts at 0.
  EXPECT_EQ(st.WallMs, 1'700'000'000'000);
  EXPECT_EQ(st.Counter, 0u);
  EXPECT_EQ(st.NodeID, "node-a");
}

TEST_F(StoreTest, WriteBlobHashesAndEmptyBlob) {
  struct Case {
    // The sizes are 0, 5 and 614407 bytes; the last is no multiple of 1024, so a read in such
    // blocks ends with a partial one.
    std::string data;
  } cases[] = {{""}, {"hello"}, {std::string(600 * 1024 + 7, 'x')}};
  int i = 0;
  for (const auto& tc : cases) {
    // 30 fixed characters plus 10, 11 or 12 give a 32-character id, and all three land in shard
    // 01.
    std::string id = "0123456789abcdef0123456789abcd" + std::to_string(10 + i++);
    auto r = internals().writeBlob(id, readerFromString(tc.data));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ContentHash, sha256Hex(tc.data));
    EXPECT_EQ(r->ETag, md5Hex(tc.data));
    EXPECT_EQ(r->Size, static_cast<std::int64_t>(tc.data.size()));
    EXPECT_EQ(internals().blobPath(id), dir_ / "objects" / "01" / id);
    auto f = internals().openBlob(id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), tc.data.size());
    EXPECT_EQ(f->readAll().value(), tc.data);
  }
  // Ties the helper to a known digest, since the cases above compare the store's hash with this
  // same function.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An id too short for a two-character prefix goes to shard 00.
  EXPECT_EQ(internals().blobPath("a"), dir_ / "objects" / "00" / "a");
  EXPECT_EQ(internals().previewPath("abc", 256), dir_ / "cache" / "previews" / "ab" / "abc_256.jpg");
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(StoreTest, WriteBlobFailureLeavesNoFile) {
  int calls = 0;
  Reader failing = [&](char* buf, size_t n) -> Result<size_t> {
    // Three reads succeed before the fourth fails, so the temporary file has content to clean up.
    if (calls++ < 3) {
      std::memset(buf, 'a', n);
      return n;
    }
    return fail("client vanished");
  };
  auto r = internals().writeBlob("0123456789abcdef0123456789abcdef", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store: write blob: client vanished");
  EXPECT_EQ(tmpFiles(), 0u);
  EXPECT_EQ(blobFiles(), 0u);
}

TEST_F(StoreTest, CopyBlobIsASeparateFileWithTheSameBytes) {
  std::string data(3 * 1024 * 1024 + 11, '\0');
  // Neighbouring bytes differ, so bytes shifted by a few places would show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(internals().writeBlob("aa", readerFromString(data)));
  ASSERT_TRUE(internals().copyBlob("aa", "bb"));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(internals().blobPath("aa").c_str(), &a), 0);
  ASSERT_EQ(::stat(internals().blobPath("bb").c_str(), &b), 0);
  // Different inodes rule out a hard link, so the copy does not depend on the first file.
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(internals().openBlob("bb")->readAll().value(), data);
  auto missing = internals().copyBlob("nope", "cc");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(internals().blobPath("cc")));
  EXPECT_EQ(tmpFiles(), 0u);
  internals().removeBlob("bb");
  // Removing a file that is already gone must do no harm, so cleanup code may call this twice.
  internals().removeBlob("bb");  // errors ignored
  EXPECT_FALSE(std::filesystem::exists(internals().blobPath("bb")));
}

TEST_F(StoreTest, BlobFileSeeksAndReadsRanges) {
  ASSERT_TRUE(internals().writeBlob("cc", readerFromString("0123456789")));
  auto f = internals().openBlob("cc");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->seek(3));
  char buf[4];
  // Reads bytes 3 to 6 and leaves the position at 7.
  EXPECT_EQ(f->read(buf, 4).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Two bytes are left from offset 8, so the read is short and not an error.
  EXPECT_EQ(f->readAt(8, buf, 4).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  // Continues at 7, which shows that readAt did not move the position.
  EXPECT_EQ(f->readAll().value(), "789");
}

TEST_F(StoreTest, PreviewCacheFiles) {
  auto miss = s_->OpenCachedPreview("0123abcd", 256);
  EXPECT_FALSE(miss);
  ASSERT_TRUE(s_->SaveCachedPreview("0123abcd", 256, readerFromString("jpegbytes")));
  auto hit = s_->OpenCachedPreview("0123abcd", 256);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->readAll().value(), "jpegbytes");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cache" / "previews" / "01" / "0123abcd_256.jpg"));
  // The size is part of the file name, so this failure concerns a different file from the 256
  // preview saved above.
  auto bad = s_->SaveCachedPreview("0123abcd", 512, [](char*, size_t) -> Result<size_t> { return fail("boom"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "store: write preview: boom");
  EXPECT_FALSE(std::filesystem::exists(internals().previewPath("0123abcd", 512)));
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(StoreTest, WithWriteTxRollsBackAndKeepsErrorKind) {
  auto st = internals().withWriteTx([&](Tx& tx) -> Status {
    auto s = tx.conn.prepare("INSERT INTO meta(k, v) VALUES('x', 'y')");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->exec());
    // The insert has succeeded by now, so the empty value read below proves a rollback. The error
    // must keep its kind, as callers tell errors apart with is().
    return fail(ErrNoSuchKey);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNoSuchKey));
  EXPECT_EQ(internals().metaGet("x"), "");
  ASSERT_TRUE(
      internals().withWriteTx([&](Tx& tx) { return internals().persistStampTx(tx, hlc::Stamp{77, 3, "n"}); }));
  // Both parts of the stamp are written in one transaction, so a reader can't meet a wall time
  // with another stamp's counter.
  EXPECT_EQ(internals().metaGet("hlc_wall"), "77");
  EXPECT_EQ(internals().metaGet("hlc_counter"), "3");
}

TEST_F(StoreTest, CloseMakesLaterCallsFailCleanly) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  auto v = put("b", "k", "x");
  ASSERT_TRUE(s_->Close());
  ASSERT_TRUE(s_->Close());  // idempotent
  EXPECT_TRUE(s_->GetCurrent("b", "k").error().is(ErrClosed));
  EXPECT_TRUE(s_->PutVersion("b", "k2", "", readerFromString("y")).error().is(ErrClosed));
  EXPECT_TRUE(s_->ListBuckets().error().is(ErrClosed));
  EXPECT_TRUE(s_->ListDevices().error().is(ErrClosed));
  EXPECT_TRUE(s_->Open(v).error().is(ErrClosed));
  // These two calls have no way to report ErrClosed here, so a closed store looks like a missing
  // name or an empty value.
  EXPECT_FALSE(s_->BucketIDByName("b"));
  EXPECT_EQ(internals().metaGet("schema_version"), "");
  EXPECT_EQ(tmpFiles(), 0u);
  // The blob of the first put stays, and the refused put of k2 adds none.
  EXPECT_EQ(blobFiles(), 1u);
}

TEST_F(StoreTest, HooksSeeCommittedStateAndCanBeReplacedWhileRunning) {
  ASSERT_TRUE(s_->CreateBucket("b", "b"));
  std::vector<std::string> seen;
  s_->SetChangeObserver([&](const ChangeEvent& e) {
    // Reading from inside the observer works only if the change is already committed and the store
    // holds no lock that this call needs.
    auto cur = s_->GetCurrent(e.Bucket, e.Key);  // calls back into the store
    seen.push_back(e.Kind + ":" + e.Key + ":" + (cur ? content(*cur) : std::string("absent")) + ":" +
                   (e.Deleted ? "d" : "-"));
  });
  std::vector<std::string> versions;
  // The star marks a version that is current when the hook runs; the delete marker is reported
  // without it.
  s_->SetVersionHook([&](const Version& v) { versions.push_back(v.VersionID + (v.IsCurrent ? "*" : "")); });
  auto v1 = put("b", "k", "one");
  auto marker = s_->DeleteObject("b", "k");
  ASSERT_TRUE(marker);
  // After the delete, GetCurrent fails because the marker is the newest version, hence "absent"
  // with the deleted flag set.
  EXPECT_EQ(seen, (std::vector<std::string>{"object:k:one:-", "object:k:absent:d"}));
  EXPECT_EQ(versions, (std::vector<std::string>{v1.VersionID + "*", marker->VersionID}));

  // Installing hooks from other threads while writes run is safe.
  std::atomic<bool> stop{false};
  std::thread installer([&] {
    // An empty function uninstalls a hook, so the puts below meet hooks that appear and vanish
    // while they run.
    while (!stop) {
      s_->SetVersionHook([](const Version&) {});
      s_->SetVersionHook({});
      s_->SetChangeObserver({});
    }
  });
  for (int i = 0; i < 20; ++i) put("b", "k" + std::to_string(i), "x");
  stop = true;
  installer.join();
}

TEST(Unicode, LowerAndIcontains) {
  // Letters are mapped one at a time: a Σ standing alone becomes σ and not the word-final form, ß
  // stays one letter, and İ becomes a plain i.
  struct Case {
    std::string in, lower;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"ФОТО Отпуск", "фото отпуск"},
      {"ΑΘΗΝΑ Σ", "αθηνα σ"},
      {"ÀÉÎÕÜ ÇÑ Ø", "àéîõü çñ ø"},
      {"Straße", "straße"},
      {"ЁЖИК", "ёжик"},
      {"İ", "i"},
      {std::string("A\xff") + "B", std::string("a\xff") + "b"},  // stray byte kept
  };
  for (const auto& tc : cases) EXPECT_EQ(lowerUnicode(tc.in), tc.lower) << tc.in;
  EXPECT_TRUE(icontains("фото/отпуск.jpg", "ФОТО"));
  EXPECT_TRUE(icontains("ФОТО/x", "фото"));
  EXPECT_TRUE(icontains("Ελλάδα.png", "ΕΛΛΆΔΑ"));
  EXPECT_TRUE(icontains("Café.JPG", "CAFÉ.jpg"));
  // An empty search text matches whatever it is compared with.
  EXPECT_TRUE(icontains("anything", ""));
  EXPECT_FALSE(icontains("photo", "фото"));
  // The backslash is escaped too; left alone, it would act as the escape for the character after
  // it in a LIKE pattern.
  EXPECT_EQ(escapeLike(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");
  // The 999 ms are cut off, not rounded up, so the result ends in :20 and not :21.
  EXPECT_EQ(rfc3339(1'700'000'000'999), "2023-11-14T22:13:20Z");
}

TEST_F(StoreTest, IcontainsInSQLTreatsNonTextAsEmpty) {
  auto st = internals().withConn([](sqlite::Conn& c) -> Status {
    auto s = c.prepare("SELECT icontains('ФОТО', 'фо'), icontains(NULL, ''), icontains('abc', NULL), "
                       "icontains(123, 'x'), icontains('Abc', 'd')");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->step().value_or(false));
    EXPECT_EQ(s->colInt(0), 1);
    // NULL counts as empty on both sides: an empty text contains the empty search, and 'abc'
    // contains a NULL search.
    EXPECT_EQ(s->colInt(1), 1);
    EXPECT_EQ(s->colInt(2), 1);
    // The number counts as empty text, so 'x' is not found and the query still succeeds instead of
    // raising an error.
    EXPECT_EQ(s->colInt(3), 0);
    EXPECT_EQ(s->colInt(4), 0);
    return ok();
  });
  EXPECT_TRUE(st);
}

}  // namespace
}  // namespace kivo::store::testing
