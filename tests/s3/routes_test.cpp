// The S3 routes over a real store in a temporary directory, driven through the router
// in process; the disconnect tests go through a real server on 127.0.0.1.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <thread>

#include "core/bytes.hpp"
#include "../http/client.hpp"
#include "s3/s3.hpp"
#include "s3/checksum.hpp"
#include "http/headers.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "store/store.hpp"
#include "verid/verid.hpp"

namespace kivo::s3 {
namespace {

namespace fs = std::filesystem;

std::string md5hex(const std::string& s) {
  auto c = Checksum::Make(ChecksumAlgorithm::MD5);
  c->Update(s.data(), s.size());
  return kivo::bytes::hexLower(c->Finish());
}
std::string md5b64(const std::string& s) {
  auto c = Checksum::Make(ChecksumAlgorithm::MD5);
  c->Update(s.data(), s.size());
  return bytes::base64Encode(c->Finish());
}

struct Resp {
  int status;
  http::Headers headers;
  std::string body;
  bool has(std::string_view s) const { return body.find(s) != std::string::npos; }
};

// The real disk, with every directory sync recorded and, while `failing` is set,
// failed.
class SyncRecorder final : public store::Env {
 public:
  Status Fault(std::string_view point, const fs::path& subject) override {
    if (point == "assemble read" && slowAssembly) {
      // A slow disk: every read of a part being assembled takes a while.
      {
        std::lock_guard lk(mu);
        assembling = true;
      }
      cv.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      return ok();
    }
    if (point != "sync dir") return ok();
    std::lock_guard lk(mu);
    synced.push_back(subject);
    return failing ? fail("injected disk error") : ok();
  }
  std::vector<fs::path> take() {
    std::lock_guard lk(mu);
    return std::exchange(synced, {});
  }
  // Waits until a completion reads its parts (slowAssembly set), at most `limit`.
  bool waitAssembling(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return assembling; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fs::path> synced;  // guarded by mu
  bool assembling = false;       // guarded by mu
  std::atomic<bool> failing{false};
  std::atomic<bool> slowAssembly{false};
};

class S3Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("kivo-s3-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir_);
    auto st = store::Store::Open(store::Options{dir_.string(), "node-a", env_});
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    ctx_.store = store_.get();
    ctx_.minPartSize = 0;  // parts of a few bytes; the S3 minimum has its own test
    ASSERT_TRUE(registerS3Routes(router_, ctx_));
  }
  void TearDown() override {
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  // `target` holds the key as it stands; the path is percent-encoded here, the query is sent as given.
  Resp call(std::string method, std::string target, std::string body = {}, http::Headers h = {}) {
    auto q = target.find('?');
    std::string wire = http::escapePath(target.substr(0, q)) + (q == std::string::npos ? "" : target.substr(q));
    auto r = http::Request::make(std::move(method), wire, std::move(h), std::move(body));
    EXPECT_TRUE(r) << target;
    http::BufferedResponse w;
    router_.serve(w, *r);
    return {w.status, w.headers(), w.body};
  }
  Resp put(const std::string& target, std::string body, http::Headers h = {}) {
    return call("PUT", target, std::move(body), std::move(h));
  }
  std::size_t filesUnder(const fs::path& p) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(p, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ++n;
    return n;
  }

  fs::path dir_;
  std::shared_ptr<SyncRecorder> env_ = std::make_shared<SyncRecorder>();
  std::shared_ptr<store::Store> store_;
  S3Context ctx_;
  http::Router router_;
};

TEST_F(S3Routes, ObjectRoundTripHeadersAndVersions) {
  ASSERT_EQ(put("/photos", "").status, 200);
  auto p1 = put("/photos/a b/ф+%.jpg", "first");
  ASSERT_EQ(p1.status, 200) << p1.body;
  EXPECT_EQ(p1.headers.get("ETag"), "\"" + md5hex("first") + "\"");
  std::string v1 = p1.headers.get("x-amz-version-id");
  EXPECT_EQ(v1.size(), 32u);
  http::Headers ct;
  ct.set("Content-Type", "image/jpeg");
  auto p2 = put("/photos/a b/ф+%.jpg", "second!", ct);
  ASSERT_EQ(p2.status, 200);

  auto g = call("GET", "/photos/a b/ф+%.jpg");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "second!");
  EXPECT_EQ(g.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(g.headers.get("Content-Length"), "7");
  EXPECT_EQ(g.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(g.headers.get("x-amz-version-id"), p2.headers.get("x-amz-version-id"));
  EXPECT_TRUE(g.headers.get("Last-Modified").ends_with(" GMT"));

  auto old = call("GET", "/photos/a b/ф+%.jpg?versionId=" + v1);
  EXPECT_EQ(old.body, "first");
  EXPECT_EQ(old.headers.get("ETag"), "\"" + md5hex("first") + "\"");
  EXPECT_EQ(old.headers.get("Content-Type"), "application/octet-stream");
  auto headOld = call("HEAD", "/photos/a b/ф+%.jpg?versionId=" + v1);
  EXPECT_EQ(headOld.status, 200);
  EXPECT_EQ(headOld.headers.get("Content-Length"), "5");
  auto unknown = call("GET", "/photos/a b/ф+%.jpg?versionId=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.has("<Code>NoSuchKey</Code>"));

  // Deletion: 204 once, then 404; HEAD of the deleted object 404 without a body.
  EXPECT_EQ(call("DELETE", "/photos/a b/ф+%.jpg").status, 204);
  EXPECT_EQ(call("DELETE", "/photos/a b/ф+%.jpg").status, 404);
  auto h = call("HEAD", "/photos/a b/ф+%.jpg");
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(h.body, "");
  auto d = call("DELETE", "/nobucket/k");
  EXPECT_EQ(d.status, 404);
  EXPECT_TRUE(d.has("<Resource>/nobucket/k</Resource>"));
  auto g404 = call("GET", "/nobucket/k");
  EXPECT_TRUE(g404.has("<Code>NoSuchBucket</Code><Message>bucket does not exist</Message><Resource>/nobucket</Resource>"));
}

// Keys are stored as sent: empty, "." and ".." segments are part of the key, never
// cleaned into another key or another bucket.
TEST_F(S3Routes, KeysAreTakenLiterally) {
  ASSERT_EQ(put("/photos", "").status, 200);
  const std::vector<std::string> keys = {"a//b", "a/../b", "./b", "../../pwned", "dir/", "a/./b"};
  for (const auto& k : keys) ASSERT_EQ(put("/photos/" + k, "content of " + k).status, 200) << k;
  for (const auto& k : keys) EXPECT_EQ(call("GET", "/photos/" + k).body, "content of " + k) << k;
  EXPECT_EQ(call("GET", "/photos/b").status, 404);
  EXPECT_EQ(call("GET", "/pwned").status, 404);
  auto list = call("GET", "/photos?list-type=2");
  for (const auto& k : keys) EXPECT_TRUE(list.has("<Key>" + k + "</Key>")) << k;
}

// Names the node cannot keep are refused on the way in: bucket names outside the rule
// of the management rename (a NUL byte, a space, more than 128 bytes, ".."), and keys
// that are not UTF-8. Nothing is created.
TEST_F(S3Routes, RefusesNamesTheNodeCannotKeep) {
  for (const std::string& name : {std::string("a\0b", 3), std::string("with space"), std::string(129, 'n'),
                                  std::string(".."), std::string("caf\xc3\xa9")}) {
    auto r = put("/" + name, "");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_TRUE(r.has("<Code>InvalidBucketName</Code>")) << r.body;
  }
  EXPECT_FALSE(call("GET", "/").has("with space"));
  EXPECT_EQ(put("/" + std::string(128, 'n'), "").status, 200);
  ASSERT_EQ(put("/b", "").status, 200);
  ASSERT_EQ(put("/b/src", "x").status, 200);
  http::Headers copy;
  copy.set("x-amz-copy-source", "/b/src");
  for (const std::string& key : {std::string("\xff\xfe"), std::string("half-\xd0"), std::string("\xc0\xaf")}) {
    for (auto r : {put("/b/" + key, "x"), put("/b/" + key, "", copy), call("POST", "/b/" + key + "?uploads")}) {
      EXPECT_EQ(r.status, 400) << key;
      EXPECT_TRUE(r.has("<Code>InvalidArgument</Code>")) << r.body;
    }
  }
  EXPECT_EQ(put("/b/\xd1\x84\xe2\x82\xac", "x").status, 200);  // valid UTF-8 is welcome
  // Keys up to 1024 bytes; beyond, every way of writing one is refused.
  const std::string longKey(1025, 'k');
  for (auto r : {put("/b/" + longKey, "x"), put("/b/" + longKey, "", copy), call("POST", "/b/" + longKey + "?uploads")}) {
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.has("<Code>KeyTooLongError</Code>")) << r.body;
  }
  EXPECT_EQ(put("/b/" + std::string(1024, 'k'), "x").status, 200);
  auto list = call("GET", "/b?list-type=2");
  EXPECT_EQ(list.body.find("half"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(longKey), std::string::npos);
}

// DELETE of one version is refused, like the versionId of a DeleteObjects entry; nothing
// changes (no delete marker over the live version).
// Object history over S3: every version and delete marker, newest first per key, paged
// by key and version markers to the same whole as one page, with roll-up by delimiter.
TEST_F(S3Routes, ListObjectVersionsPagesTheWholeHistory) {
  ASSERT_EQ(put("/b", "").status, 200);
  ASSERT_EQ(put("/b/a.txt", "a1").status, 200);
  ASSERT_EQ(put("/b/a.txt", "a2").status, 200);
  ASSERT_EQ(call("DELETE", "/b/a.txt").status, 204);
  ASSERT_EQ(put("/b/dir/x", "x").status, 200);
  ASSERT_EQ(put("/b/dir/y", "y").status, 200);
  ASSERT_EQ(put("/b/z", "z1").status, 200);
  ASSERT_EQ(put("/b/z", "z2").status, 200);

  auto entries = [](const std::string& body) {
    std::vector<std::string> out;  // "key|kind|latest"
    for (std::size_t p = 0; (p = body.find("<Key>", p)) != std::string::npos;) {
      auto e = body.find("</Key>", p);
      std::string key = body.substr(p + 5, e - p - 5);
      auto open = body.rfind('<', p - 1);
      std::string kind = body.substr(open + 1, body.find('>', open) - open - 1);
      auto latest = body.find("<IsLatest>", e);
      out.push_back(key + "|" + kind + "|" + body.substr(latest + 10, body.find("</IsLatest>", latest) - latest - 10));
      p = e;
    }
    return out;
  };
  auto all = call("GET", "/b?versions");
  ASSERT_EQ(all.status, 200) << all.body;
  const std::vector<std::string> want = {"a.txt|DeleteMarker|true", "a.txt|Version|false", "a.txt|Version|false",
                                         "dir/x|Version|true",      "dir/y|Version|true",  "z|Version|true",
                                         "z|Version|false"};
  EXPECT_EQ(entries(all.body), want);
  EXPECT_TRUE(all.has("<IsTruncated>false</IsTruncated>"));

  // Two at a time, the markers carry on where the page ended, even inside a history.
  std::vector<std::string> paged;
  std::string km, vm;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    std::string t = "/b?versions&max-keys=2";
    if (!km.empty()) t += "&key-marker=" + km;
    if (!vm.empty()) t += "&version-id-marker=" + vm;
    auto r = call("GET", t);
    ASSERT_EQ(r.status, 200) << r.body;
    for (auto& e : entries(r.body)) paged.push_back(e);
    if (r.has("<IsTruncated>false</IsTruncated>")) break;
    auto s = r.body.find("<NextKeyMarker>") + 15;
    km = r.body.substr(s, r.body.find("</NextKeyMarker>") - s);
    vm.clear();
    if (auto v = r.body.find("<NextVersionIdMarker>"); v != std::string::npos)
      vm = r.body.substr(v + 21, r.body.find("</NextVersionIdMarker>") - v - 21);
  }
  EXPECT_EQ(paged, want);

  // Delimiter roll-up and prefix.
  auto d = call("GET", "/b?versions&delimiter=/");
  EXPECT_TRUE(d.has("<CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes>")) << d.body;
  EXPECT_EQ(entries(d.body).size(), 5u);
  auto p = call("GET", "/b?versions&prefix=dir/");
  EXPECT_EQ(entries(p.body), (std::vector<std::string>{"dir/x|Version|true", "dir/y|Version|true"}));

  // Bad markers and a missing bucket.
  EXPECT_EQ(call("GET", "/b?versions&version-id-marker=abc").status, 400);
  EXPECT_EQ(call("GET", "/nope?versions").status, 404);
}

// The SHA-256 the node keeps is answered only when the client asks for checksums, and
// never for a range (the client would check the partial bytes against it).
TEST_F(S3Routes, ChecksumOnlyWhenAskedAndNeverForARange) {
  ASSERT_EQ(put("/b", "").status, 200);
  ASSERT_EQ(put("/b/k", "hello").status, 200);
  const std::string sum = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";  // SHA-256 of "hello"
  http::Headers ask;
  ask.set("x-amz-checksum-mode", "ENABLED");
  http::Headers askRange = ask;
  askRange.set("Range", "bytes=0-1");
  EXPECT_EQ(call("GET", "/b/k", "", ask).headers.get("x-amz-checksum-sha256"), sum);
  EXPECT_EQ(call("HEAD", "/b/k", "", ask).headers.get("x-amz-checksum-sha256"), sum);
  EXPECT_FALSE(call("GET", "/b/k").headers.has("x-amz-checksum-sha256"));
  EXPECT_FALSE(call("GET", "/b/k", "", askRange).headers.has("x-amz-checksum-sha256"));
}

// A version deleted by id is gone for good: the next newest becomes current, a delete
// marker says so in its answer, a repeated or unknown id succeeds, a malformed one is
// refused, and DeleteObjects takes VersionId the same way.
TEST_F(S3Routes, DeleteOfOneVersionRemovesItForGood) {
  ASSERT_EQ(put("/b", "").status, 200);
  std::string old = put("/b/k", "old").headers.get("x-amz-version-id");
  std::string live = put("/b/k", "live").headers.get("x-amz-version-id");
  auto d = call("DELETE", "/b/k?versionId=" + live);
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(d.headers.get("x-amz-version-id"), live);
  EXPECT_FALSE(d.headers.has("x-amz-delete-marker"));
  EXPECT_EQ(call("GET", "/b/k").body, "old");
  EXPECT_EQ(call("GET", "/b/k?versionId=" + live).status, 404);
  EXPECT_EQ(call("DELETE", "/b/k?versionId=" + live).status, 204);  // again: nothing to do
  EXPECT_EQ(call("DELETE", "/b/k?versionId=abc").status, 400);
  EXPECT_EQ(call("DELETE", "/b/k?versionId=").status, 400);
  EXPECT_EQ(call("DELETE", "/nope/k?versionId=" + live).status, 404);

  ASSERT_EQ(call("DELETE", "/b/k").status, 204);
  const std::string marker = store_->ListVersions(*store_->BucketIDByName("b"), "k")->front().VersionID;
  auto m = call("DELETE", "/b/k?versionId=" + marker);
  EXPECT_EQ(m.status, 204);
  EXPECT_EQ(m.headers.get("x-amz-delete-marker"), "true");
  EXPECT_EQ(call("GET", "/b/k").body, "old");  // the marker hid it; now it shows again

  ASSERT_EQ(put("/b/j", "j").status, 200);
  const std::string jv = store_->GetCurrent(*store_->BucketIDByName("b"), "j")->VersionID;
  auto multi = call("POST", "/b?delete",
                    "<Delete><Object><Key>k</Key><VersionId>" + old + "</VersionId></Object><Object><Key>j</Key>"
                    "<VersionId>" + jv + "</VersionId></Object><Object><Key>j</Key><VersionId>bad</VersionId></Object>"
                    "</Delete>");
  EXPECT_EQ(multi.status, 200);
  EXPECT_TRUE(multi.has("<Deleted><Key>k</Key><VersionId>" + old + "</VersionId></Deleted>")) << multi.body;
  EXPECT_TRUE(multi.has("<Deleted><Key>j</Key><VersionId>" + jv + "</VersionId></Deleted>")) << multi.body;
  EXPECT_TRUE(multi.has("<Code>InvalidArgument</Code>")) << multi.body;
  EXPECT_EQ(call("GET", "/b/k").status, 404);
  EXPECT_EQ(call("DELETE", "/b").status, 204);  // nothing left in it
}

TEST_F(S3Routes, RangesAsTheGrammarSays) {
  ASSERT_EQ(put("/b", "").status, 200);
  ASSERT_EQ(put("/b/ten", "0123456789").status, 200);
  ASSERT_EQ(put("/b/empty", "").status, 200);
  struct Case {
    const char* range;
    const char* body;
    const char* contentRange;
  } ok[] = {{"bytes=0-0", "0", "bytes 0-0/10"},   {"bytes=5-", "56789", "bytes 5-9/10"},
            {"bytes=-3", "789", "bytes 7-9/10"},  {"bytes=-20", "0123456789", "bytes 0-9/10"},
            {"bytes=0-999", "0123456789", "bytes 0-9/10"}};
  for (const auto& c : ok) {
    http::Headers h;
    h.set("Range", c.range);
    auto g = call("GET", "/b/ten", "", h);
    EXPECT_EQ(g.status, 206) << c.range;
    EXPECT_EQ(g.body, c.body) << c.range;
    EXPECT_EQ(g.headers.get("Content-Range"), c.contentRange);
    EXPECT_EQ(g.headers.get("Content-Length"), std::to_string(std::string(c.body).size()));
  }
  for (const char* bad : {"bytes=10-", "bytes=3-2", "bytes=-0", "bytes=0-1,4-5", "items=0-1", "bytes=abc"}) {
    http::Headers h;
    h.set("Range", bad);
    auto g = call("GET", "/b/ten", "", h);
    EXPECT_EQ(g.status, 416) << bad;
    EXPECT_EQ(g.headers.get("Content-Range"), "bytes */10") << bad;
    EXPECT_TRUE(g.has("<Code>InvalidRange</Code>")) << bad;
  }
  http::Headers h;
  h.set("Range", "bytes=0-0");
  auto e = call("GET", "/b/empty", "", h);
  EXPECT_EQ(e.status, 416);
  EXPECT_EQ(e.headers.get("Content-Range"), "bytes */0");
}

TEST_F(S3Routes, VirtualHostedStyleReachesTheBucket) {
  auto viaHost = [&](std::string method, std::string target, std::string host, std::string body = {}) {
    http::Headers h;
    h.set("Host", host);
    auto r = http::Request::make(std::move(method), target, std::move(h), std::move(body));
    EXPECT_TRUE(r);
    http::BufferedResponse w;
    S3VirtualHostStyle(router_.handler())(w, *r);
    return Resp{w.status, w.headers(), w.body};
  };
  ASSERT_EQ(put("/photos", "").status, 200);
  // An object PUT in virtual-hosted style stores the object, not a bucket named after the key.
  EXPECT_EQ(viaHost("PUT", "/a%20b.jpg", "photos.localhost:24420", "pixels").status, 200);
  EXPECT_EQ(call("GET", "/photos/a b.jpg").body, "pixels");
  EXPECT_EQ(call("HEAD", "/a b.jpg").status, 404);
  EXPECT_TRUE(viaHost("GET", "/?list-type=2", "Photos.LOCALHOST").has("<Key>a b.jpg</Key>"));
  EXPECT_EQ(viaHost("GET", "/a%20b.jpg", "photos.localhost").body, "pixels");
  // Other hosts address by path, and so does a label that is no bucket name.
  for (const char* host : {"127.0.0.1:24420", "localhost:24420", "[::1]:24420", "nas.lan", "x/../photos.localhost"})
    EXPECT_TRUE(viaHost("GET", "/photos/a%20b.jpg", host).body == "pixels") << host;
}

TEST_F(S3Routes, BucketsLocationAndSubresources) {
  auto c = put("/photos", "");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.headers.get("Location"), "/photos");
  auto again = put("/photos/", "");  // path-style clients address buckets with a slash
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(again.has("<Code>BucketAlreadyExists</Code>"));
  EXPECT_TRUE(again.has("<Resource>/photos</Resource>"));
  ASSERT_TRUE(store_->SetBucketMeta(*store_->BucketIDByName("photos"), "photos", "Фото", "camera"));

  auto list = call("GET", "/");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.has("<Name>photos</Name>"));
  EXPECT_TRUE(list.has("<Icon>camera</Icon><Label>Фото</Label>"));
  EXPECT_TRUE(list.has("<BucketId>"));
  EXPECT_TRUE(list.has("<SortKey>"));
  EXPECT_EQ(call("GET", "/nope/").status, 404);

  EXPECT_EQ(call("HEAD", "/photos").status, 200);
  EXPECT_EQ(call("HEAD", "/nope").status, 404);
  auto loc = call("GET", "/photos?location");
  EXPECT_EQ(loc.status, 200);
  EXPECT_TRUE(loc.has("<LocationConstraint"));

  auto versioning = call("GET", "/photos?versioning");
  EXPECT_EQ(versioning.status, 200);
  EXPECT_TRUE(versioning.has("<Status>Enabled</Status>")) << versioning.body;
  EXPECT_EQ(call("GET", "/nope?versioning").status, 404);
  for (const char* t : {"/photos?acl", "/photos?tagging", "/photos/k?acl"}) {
    auto r = call("GET", t);
    EXPECT_EQ(r.status, 501) << t;
    EXPECT_TRUE(r.has("<Code>NotImplemented</Code>")) << t;
  }
  EXPECT_EQ(put("/photos/k?tagging", "<Tagging/>").status, 501);
  EXPECT_EQ(call("GET", "/photos/k").status, 404);  // the refused PUT stored nothing

  // Objects have an empty tag set, and only objects that exist have one.
  EXPECT_TRUE(call("GET", "/photos/k?tagging").has("<Code>NoSuchKey</Code>"));
  EXPECT_TRUE(call("GET", "/nope/k?tagging").has("<Code>NoSuchBucket</Code>"));
  EXPECT_EQ(call("DELETE", "/nope").status, 404);
  ASSERT_EQ(put("/photos/x", "1").status, 200);
  auto tags = call("GET", "/photos/x?tagging");
  EXPECT_EQ(tags.status, 200);
  EXPECT_TRUE(tags.has("<TagSet></TagSet>"));
  auto full = call("DELETE", "/photos");
  EXPECT_EQ(full.status, 409);
  EXPECT_TRUE(full.has("<Code>BucketNotEmpty</Code>")) << full.body;
  EXPECT_EQ(call("GET", "/photos/x").body, "1");  // nothing changed
  ASSERT_EQ(call("DELETE", "/photos/x").status, 204);
  EXPECT_EQ(call("DELETE", "/photos").status, 409);  // the delete marker still counts
  const auto history = store_->ListVersions(*store_->BucketIDByName("photos"), "x").value();
  for (const auto& v : history)
    ASSERT_EQ(call("DELETE", "/photos/x?versionId=" + v.VersionID).status, 204);
  EXPECT_EQ(call("DELETE", "/photos").status, 204);
  EXPECT_EQ(call("GET", "/photos").status, 404);
}

TEST_F(S3Routes, ListingPagesPrefixesAndEncoding) {
  ASSERT_EQ(put("/b", "").status, 200);
  std::vector<std::string> keys = {"2024/a.jpg", "2024/b.jpg", "2024/sub/c.jpg", "2025/d.jpg", "A+b c.txt",
                                   "a%z.txt",    "top.txt",    "z/1",            "z/2"};
  for (const auto& k : keys) ASSERT_EQ(put("/b/" + k, k).status, 200) << k;
  ASSERT_EQ(put("/b/gone", "x").status, 200);
  ASSERT_EQ(call("DELETE", "/b/gone").status, 204);

  // V2 pages through every key with continuation tokens.
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  while (true) {
    std::string t = "/b?list-type=2&max-keys=2";
    if (!token.empty()) t += "&continuation-token=" + token;
    auto r = call("GET", t);
    ASSERT_EQ(r.status, 200) << r.body;
    ++pages;
    for (std::size_t p = 0; (p = r.body.find("<Key>", p)) != std::string::npos;) {
      auto e = r.body.find("</Key>", p);
      seen.push_back(r.body.substr(p + 5, e - p - 5));
      p = e;
    }
    EXPECT_TRUE(r.has("<MaxKeys>2</MaxKeys>"));
    if (r.has("<IsTruncated>false</IsTruncated>")) break;
    ASSERT_TRUE(r.has("<IsTruncated>true</IsTruncated>"));
    auto s = r.body.find("<NextContinuationToken>") + 23;
    token = r.body.substr(s, r.body.find("</NextContinuationToken>") - s);
    ASSERT_LT(pages, 20);
  }
  std::vector<std::string> expect = keys;
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(seen, expect);
  EXPECT_EQ(pages, 5);

  // Delimiter roll-up, KeyCount counting prefixes, case-sensitive prefix.
  auto d = call("GET", "/b?list-type=2&delimiter=/");
  EXPECT_TRUE(d.has("<KeyCount>6</KeyCount>")) << d.body;
  EXPECT_TRUE(d.has("<CommonPrefixes><Prefix>2024/</Prefix></CommonPrefixes>"));
  auto pa = call("GET", "/b?list-type=2&prefix=a");
  EXPECT_TRUE(pa.has("<Key>a%z.txt</Key>"));
  EXPECT_FALSE(pa.has("A+b"));
  // encoding-type=url keeps "+", "%" and " " apart.
  auto enc = call("GET", "/b?list-type=2&encoding-type=url&prefix=A%2B");
  EXPECT_TRUE(enc.has("<Key>A%2Bb%20c.txt</Key>")) << enc.body;
  EXPECT_TRUE(enc.has("<Prefix>A%2B</Prefix>"));
  // V1: boto3 decodes keys, markers and common prefixes, not the prefix itself.
  auto enc1 = call("GET", "/b?encoding-type=url&prefix=A%2B&delimiter=%20");
  EXPECT_TRUE(enc1.has("<Prefix>A+</Prefix>")) << enc1.body;
  EXPECT_TRUE(enc1.has("<Prefix>A%2Bb%20</Prefix>")) << enc1.body;
  // V1 with markers.
  auto v1 = call("GET", "/b?max-keys=3&marker=2024/sub/c.jpg");
  EXPECT_TRUE(v1.has("<Marker>2024/sub/c.jpg</Marker>"));
  EXPECT_TRUE(v1.has("<Key>2025/d.jpg</Key>"));
  EXPECT_TRUE(v1.has("<NextMarker>a%z.txt</NextMarker>")) << v1.body;
  EXPECT_FALSE(v1.has("gone"));
  // Bad input.
  for (const char* t : {"/b?max-keys=abc", "/b?max-keys=-5", "/b?list-type=2&continuation-token=!!",
                        "/b?encoding-type=base64"}) {
    auto r = call("GET", t);
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_TRUE(r.has("<Code>InvalidArgument</Code>")) << t;
  }
  // max-keys=0 lists nothing and, as S3, no next page; an empty token is none, echoed.
  for (const char* t : {"/b?max-keys=0", "/b?list-type=2&max-keys=0"}) {
    auto z = call("GET", t);
    EXPECT_TRUE(z.has("<MaxKeys>0</MaxKeys>")) << z.body;
    EXPECT_FALSE(z.has("<Key>")) << z.body;
    EXPECT_FALSE(z.has("<CommonPrefixes>")) << z.body;
    EXPECT_TRUE(z.has("<IsTruncated>false</IsTruncated>")) << z.body;
  }
  auto emptyToken = call("GET", "/b?list-type=2&continuation-token=");
  EXPECT_EQ(emptyToken.status, 200) << emptyToken.body;
  EXPECT_TRUE(emptyToken.has("<ContinuationToken></ContinuationToken>")) << emptyToken.body;
  EXPECT_TRUE(emptyToken.has("<Key>2024/a.jpg</Key>")) << emptyToken.body;
  EXPECT_TRUE(call("GET", "/b?max-keys=5000").has("<MaxKeys>1000</MaxKeys>"));
  EXPECT_EQ(call("GET", "/nope?list-type=2").status, 404);
}

std::string awsChunked(const std::string& data, const std::string& trailer) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n0\r\n" + trailer + "\r\n";
}

TEST_F(S3Routes, ChunkedBodiesAndDigests) {
  ASSERT_EQ(put("/b", "").status, 200);
  std::string data = "hello aws-chunked world";
  auto crc = Checksum::Make(ChecksumAlgorithm::CRC32);
  crc->Update(data.data(), data.size());
  std::string good = bytes::base64Encode(crc->Finish());
  http::Headers h;
  h.set("Content-Encoding", "aws-chunked");
  h.set("x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
  h.set("x-amz-decoded-content-length", std::to_string(data.size()));
  h.set("x-amz-trailer", "x-amz-checksum-crc32");
  auto p = put("/b/ok", awsChunked(data, "x-amz-checksum-crc32:" + good + "\r\n"), h);
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(call("GET", "/b/ok").body, data);
  EXPECT_EQ(p.headers.get("ETag"), "\"" + md5hex(data) + "\"");
  EXPECT_EQ(p.headers.get("x-amz-checksum-crc32"), good);  // a trailer's checksum is confirmed as a header's is

  auto bad = put("/b/bad", awsChunked(data, "x-amz-checksum-crc32:AAAAAA==\r\n"), h);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.has("<Code>BadDigest</Code>"));
  auto truncated = put("/b/bad", awsChunked(data, "x-amz-checksum-crc32:" + good + "\r\n").substr(0, 20), h);
  EXPECT_EQ(truncated.status, 400);
  EXPECT_TRUE(truncated.has("<Code>IncompleteBody</Code>")) << truncated.body;

  http::Headers md5;
  md5.set("Content-MD5", md5b64("other"));
  auto wrong = put("/b/bad", "payload", md5);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(wrong.has("<Code>BadDigest</Code>"));
  md5.set("Content-MD5", "not-base64");
  EXPECT_TRUE(put("/b/bad", "payload", md5).has("<Code>InvalidDigest</Code>"));
  md5.set("Content-MD5", md5b64("payload"));
  EXPECT_EQ(put("/b/md5ok", "payload", md5).status, 200);

  // Nothing of the refused uploads was stored, and no temporary file stayed.
  EXPECT_EQ(call("GET", "/b/bad").status, 404);
  EXPECT_EQ(filesUnder(dir_ / "tmp"), 0u);
}

std::string completeXml(const std::vector<std::pair<int, std::string>>& parts) {
  std::string x = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& [n, e] : parts)
    x += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"" + e + "\"</ETag></Part>";
  return x + "</CompleteMultipartUpload>";
}

std::string uploadIdOf(const std::string& body) {
  auto s = body.find("<UploadId>") + 10;
  return body.substr(s, body.find("</UploadId>") - s);
}

TEST_F(S3Routes, MultipartUploadLifecycle) {
  ASSERT_EQ(put("/b", "").status, 200);
  http::Headers ct;
  ct.set("Content-Type", "video/mp4");
  auto init = call("POST", "/b/movies/clip.mp4?uploads", "", ct);
  ASSERT_EQ(init.status, 200) << init.body;
  std::string id = uploadIdOf(init.body);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(fs::exists(dir_ / "multipart" / id));

  std::string p1(300000, 'a'), p2 = "tail-part", p3 = "unused";
  std::string base = "/b/movies/clip.mp4?uploadId=" + id + "&partNumber=";
  auto r2 = put(base + "2", p2);  // parts may arrive in any order
  auto r1 = put(base + "1", "to be replaced");
  r1 = put(base + "1", p1);
  auto r3 = put(base + "3", p3);
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(r1.headers.get("ETag"), "\"" + md5hex(p1) + "\"");
  auto lp = call("GET", "/b/movies/clip.mp4?uploadId=" + id);
  EXPECT_TRUE(lp.has("<PartNumber>1</PartNumber>"));
  EXPECT_TRUE(lp.has("<ETag>&#34;" + md5hex(p1) + "&#34;</ETag><Size>300000</Size>")) << lp.body;
  auto uploads = call("GET", "/b?uploads");
  EXPECT_TRUE(uploads.has("<UploadId>" + id + "</UploadId>"));

  // Bad completions leave the upload intact.
  std::string target = "/b/movies/clip.mp4?uploadId=" + id;
  auto order = call("POST", target, completeXml({{2, md5hex(p2)}, {1, md5hex(p1)}}));
  EXPECT_TRUE(order.has("<Code>InvalidPartOrder</Code>"));
  auto wrongTag = call("POST", target, completeXml({{1, md5hex("x")}}));
  EXPECT_TRUE(wrongTag.has("<Code>InvalidPart</Code>"));
  auto missing = call("POST", target, completeXml({{1, md5hex(p1)}, {4, md5hex(p2)}}));
  EXPECT_TRUE(missing.has("<Code>InvalidPart</Code>"));
  auto malformed = call("POST", target, "<CompleteMultipartUpload><Part>");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(malformed.has("<Code>MalformedXML</Code>"));
  for (const char* n : {"0", "10001", "abc", "-1"}) {
    auto r = put(base + n, "x");
    EXPECT_EQ(r.status, 400) << n;
    EXPECT_TRUE(r.has("<Code>InvalidArgument</Code>")) << n;
  }
  // Another key cannot use this upload.
  EXPECT_TRUE(put("/b/other?uploadId=" + id + "&partNumber=1", "x").has("<Code>NoSuchUpload</Code>"));

  auto done = call("POST", target, completeXml({{1, md5hex(p1)}, {2, md5hex(p2)}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(done.has("<ETag>&#34;" + md5hex(p1 + p2) + "&#34;</ETag>")) << done.body;
  auto g = call("GET", "/b/movies/clip.mp4");
  EXPECT_EQ(g.body, p1 + p2);
  EXPECT_EQ(g.headers.get("Content-Type"), "video/mp4");
  EXPECT_EQ(g.headers.get("ETag"), "\"" + md5hex(p1 + p2) + "\"");
  // The parts are gone; only the record that answers a repeated completion stays.
  EXPECT_EQ(filesUnder(dir_ / "multipart"), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "multipart" / "completed" / id));
  auto again = call("POST", target, completeXml({{1, md5hex(p1)}, {2, md5hex(p2)}}));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, done.body);
  EXPECT_EQ(again.headers.get("x-amz-version-id"), g.headers.get("x-amz-version-id"));
  EXPECT_TRUE(call("POST", "/b/other?uploadId=" + id, completeXml({{1, md5hex(p1)}})).has("<Code>NoSuchUpload</Code>"));

  // Abort removes everything.
  auto init2 = call("POST", "/b/k?uploads");
  std::string id2 = uploadIdOf(init2.body);
  ASSERT_EQ(put("/b/k?uploadId=" + id2 + "&partNumber=1", "data").status, 200);
  EXPECT_EQ(call("DELETE", "/b/k?uploadId=" + id2).status, 204);
  EXPECT_EQ(call("DELETE", "/b/k?uploadId=" + id2).status, 404);
  EXPECT_FALSE(fs::exists(dir_ / "multipart" / id2));
  EXPECT_EQ(call("GET", "/b/k").status, 404);
}

// A completion that is not over at once answers 200 straight away and sends its outcome
// later in the body: the result document, or an <Error> document when assembling failed
// (the upload then stays for another attempt).
TEST_F(S3Routes, MultipartCompletionStreamsItsOutcome) {
  http::Router streaming;
  S3Context c = ctx_;
  c.completeKeepalive = std::chrono::milliseconds(0);
  ASSERT_TRUE(registerS3Routes(streaming, c));
  auto send = [&](const std::string& target, const std::string& body) {
    auto r = http::Request::make("POST", target, {}, body);
    http::BufferedResponse w;
    streaming.serve(w, *r);
    return Resp{w.status, w.headers(), w.body};
  };
  ASSERT_EQ(put("/b", "").status, 200);
  std::string id = uploadIdOf(call("POST", "/b/v.mp4?uploads").body);
  std::string part(1 << 20, 'v');
  ASSERT_EQ(put("/b/v.mp4?uploadId=" + id + "&partNumber=1", part).status, 200);
  std::string target = "/b/v.mp4?uploadId=" + id;
  std::string xml = completeXml({{1, md5hex(part)}});

  // Assembly fails: the blob cannot be written while tmp/ is not a directory.
  fs::remove_all(dir_ / "tmp");
  { std::ofstream(dir_ / "tmp") << "x"; }
  auto failed = send(target, xml);
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << failed.body;
  EXPECT_TRUE(failed.has("<Error><Code>InternalError</Code>")) << failed.body;
  EXPECT_EQ(call("GET", "/b/v.mp4").status, 404);
  EXPECT_TRUE(call("GET", target).has("<PartNumber>1</PartNumber>"));  // still there to retry

  fs::remove(dir_ / "tmp");
  fs::create_directory(dir_ / "tmp");
  auto done = send(target, xml);
  EXPECT_EQ(done.status, 200);
  auto root = done.body.find("<CompleteMultipartUploadResult");
  ASSERT_NE(root, std::string::npos) << done.body;
  auto decl = done.body.find('\n') + 1;
  EXPECT_EQ(done.body.find_first_not_of(" \n", decl), root);  // only white space before the document
  EXPECT_TRUE(done.has("<ETag>&#34;" + md5hex(part) + "&#34;</ETag>"));
  EXPECT_EQ(call("GET", "/b/v.mp4").body, part);
  // The client lost that answer and asks again.
  auto repeat = send(target, xml);
  EXPECT_EQ(repeat.status, 200);
  EXPECT_TRUE(repeat.has("<ETag>&#34;" + md5hex(part) + "&#34;</ETag>")) << repeat.body;
  EXPECT_EQ(filesUnder(dir_ / "tmp"), 0u);
}

// A client that retries while the first completion is still assembling waits for it and
// gets its result; exactly one version is made.
TEST_F(S3Routes, MultipartCompletionRepeatedWhileRunning) {
  ASSERT_EQ(put("/b", "").status, 200);
  std::string id = uploadIdOf(call("POST", "/b/big?uploads").body);
  std::string part(8 << 20, 'z');
  ASSERT_EQ(put("/b/big?uploadId=" + id + "&partNumber=1", part).status, 200);
  std::string target = "/b/big?uploadId=" + id;
  std::string xml = completeXml({{1, md5hex(part)}});
  Resp first, second;
  std::thread t([&] { first = call("POST", target, xml); });
  // The second request once the first has taken the upload out of reach.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(dir_ / "multipart" / id) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  second = call("POST", target, xml);
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(second.has("<ETag>&#34;" + md5hex(part) + "&#34;</ETag>")) << second.body;
  auto versions = store_->ListVersions(*store_->BucketIDByName("b"), "big");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), 1u);
}

// A crash in the middle of a completion leaves the upload under
// ".complete-<uploadId>-<versionId>". The next start gives it back whole when that
// version was not committed, and otherwise answers the client's retry with it.
TEST_F(S3Routes, CompletionCutShortByACrashIsSettledAtStart) {
  ASSERT_EQ(put("/b", "").status, 200);
  const std::string bucketId = *store_->BucketIDByName("b");
  const std::string part = "the only part";
  const std::string xml = completeXml({{1, md5hex(part)}});
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "version committed" : "version not committed");
    const std::string key = committed ? "after-commit" : "before-commit";
    const std::string id = uploadIdOf(call("POST", "/b/" + key + "?uploads").body);
    ASSERT_EQ(put("/b/" + key + "?uploadId=" + id + "&partNumber=1", part).status, 200);
    const std::string versionId = store_->NewVersionID();
    if (committed) {
      ASSERT_TRUE(store_->PutVersionWithID(versionId, bucketId, key, "", store::readerFromString(part)));
    }
    fs::rename(dir_ / "multipart" / id, dir_ / "multipart" / (".complete-" + id + "-" + versionId));

    http::Router restarted;
    ASSERT_TRUE(registerS3Routes(restarted, ctx_));
    const std::string target = "/b/" + key + "?uploadId=" + id;
    EXPECT_EQ(call("GET", target).has("<PartNumber>1</PartNumber>"), !committed);
    auto retry = call("POST", target, xml);
    ASSERT_EQ(retry.status, 200) << retry.body;
    EXPECT_TRUE(retry.has("<ETag>&#34;" + md5hex(part) + "&#34;</ETag>")) << retry.body;
    if (committed) { EXPECT_EQ(retry.headers.get("x-amz-version-id"), versionId); }
    EXPECT_EQ(store_->ListVersions(bucketId, key)->size(), 1u);
    EXPECT_EQ(call("GET", "/b/" + key).body, part);
    EXPECT_TRUE(fs::exists(dir_ / "multipart" / "completed" / id));
  }
  EXPECT_EQ(filesUnder(dir_ / "multipart"), 2u);  // the two records
}

// Two uploads of one part number at once: both succeed, one of them is the part (never
// neither), and the completion with its ETag assembles exactly its bytes.
TEST_F(S3Routes, ConcurrentUploadsOfOnePartLeaveOne) {
  ASSERT_EQ(put("/b", "").status, 200);
  std::string id = uploadIdOf(call("POST", "/b/race?uploads").body);
  std::string target = "/b/race?uploadId=" + id;
  std::string a(300000, 'a'), b(200000, 'b');
  for (int round = 0; round < 5; ++round) {
    Resp ra, rb;
    std::thread t([&] { ra = put(target + "&partNumber=1", a); });
    rb = put(target + "&partNumber=1", b);
    t.join();
    ASSERT_EQ(ra.status, 200) << ra.body;
    ASSERT_EQ(rb.status, 200) << rb.body;
    auto lp = call("GET", target);
    bool isA = lp.has("&#34;" + md5hex(a) + "&#34;"), isB = lp.has("&#34;" + md5hex(b) + "&#34;");
    ASSERT_TRUE(isA != isB) << "round " << round << ": " << lp.body;
  }
  auto lp = call("GET", target);
  std::string winner = lp.has("&#34;" + md5hex(a) + "&#34;") ? a : b;
  EXPECT_EQ(filesUnder(dir_ / "multipart" / id), 2u);  // meta and the one part
  // A part as earlier versions named it (md5 in the name, no header line) still counts.
  { std::ofstream(dir_ / "multipart" / id / ("p00002-" + md5hex("legacy"))) << "legacy"; }
  auto done = call("POST", target, completeXml({{1, md5hex(winner)}, {2, md5hex("legacy")}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(call("GET", "/b/race").body, winner + "legacy");
}

// UploadPartCopy copies exactly the range it names; a range the source does not hold
// is refused, never shortened, and leaves the part as it was.
TEST_F(S3Routes, UploadPartCopyRanges) {
  ASSERT_EQ(put("/b", "").status, 200);
  ASSERT_EQ(put("/b/src", "0123456789").status, 200);
  std::string id = uploadIdOf(call("POST", "/b/dst?uploads").body);
  auto copyPart = [&](int n, const std::string& range) {
    http::Headers h;
    h.set("x-amz-copy-source", "/b/src");
    if (!range.empty()) h.set("x-amz-copy-source-range", range);
    return put("/b/dst?uploadId=" + id + "&partNumber=" + std::to_string(n), "", h);
  };
  auto whole = copyPart(1, "");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(whole.has("<CopyPartResult"));
  ASSERT_EQ(copyPart(2, "bytes=2-5").status, 200);
  for (const char* bad : {"bytes=5-10", "bytes=10-10", "bytes=5-", "bytes=-3", "bytes=3-2", "items=0-1"}) {
    auto r = copyPart(2, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.has("<Code>InvalidArgument</Code>")) << bad << r.body;
  }
  EXPECT_TRUE(copyPart(2, "bytes=5-10").has("source object of size: 10"));
  auto done = call("POST", "/b/dst?uploadId=" + id, completeXml({{1, md5hex("0123456789")}, {2, md5hex("2345")}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(call("GET", "/b/dst").body, "01234567892345");
}

// Every state change of an upload is durable before it is answered: its directory is
// synced after the rename or creation, and a sync that fails fails the request.
TEST_F(S3Routes, MultipartStateChangesAreSyncedBeforeTheAnswer) {
  ASSERT_EQ(put("/b", "").status, 200);
  const fs::path root = dir_ / "multipart";
  auto synced = [&](const fs::path& d) {
    auto all = env_->take();
    return std::find(all.begin(), all.end(), d) != all.end();
  };
  env_->take();
  std::string id = uploadIdOf(call("POST", "/b/k?uploads").body);
  ASSERT_EQ(id.size(), 32u);
  {
    auto all = env_->take();
    for (const auto& d : {dir_, root, root / id})
      EXPECT_NE(std::find(all.begin(), all.end(), d), all.end()) << "create: " << d;
  }
  const std::string target = "/b/k?uploadId=" + id;
  ASSERT_EQ(put(target + "&partNumber=1", "part one").status, 200);
  EXPECT_TRUE(synced(root / id)) << "upload part";
  ASSERT_EQ(call("POST", target, completeXml({{1, md5hex("part one")}})).status, 200);
  auto all = env_->take();
  EXPECT_NE(std::find(all.begin(), all.end(), root), all.end()) << "complete: the upload's move";
  EXPECT_NE(std::find(all.begin(), all.end(), root / "completed"), all.end()) << "complete: the record";

  std::string id2 = uploadIdOf(call("POST", "/b/k?uploads").body);
  ASSERT_EQ(put("/b/k?uploadId=" + id2 + "&partNumber=1", "kept").status, 200);
  env_->failing = true;
  struct Case {
    const char* what;
    std::function<Resp()> op;
  } cases[] = {
      {"create", [&] { return call("POST", "/b/k?uploads"); }},
      {"upload part", [&] { return put("/b/k?uploadId=" + id2 + "&partNumber=2", "lost"); }},
      {"abort", [&] { return call("DELETE", "/b/k?uploadId=" + id2); }},
      {"complete", [&] { return call("POST", "/b/k?uploadId=" + id2, completeXml({{1, md5hex("kept")}})); }},
  };
  for (const auto& tc : cases) {
    auto r = tc.op();
    EXPECT_EQ(r.status, 500) << tc.what << ": " << r.body;
    EXPECT_TRUE(r.has("InternalError")) << tc.what << ": " << r.body;
  }
  env_->failing = false;
  // The failed abort and completion left the upload where it was, with its one part.
  auto parts = call("GET", "/b/k?uploadId=" + id2);
  EXPECT_EQ(parts.status, 200);
  EXPECT_TRUE(parts.has("<PartNumber>1</PartNumber>")) << parts.body;
}

TEST_F(S3Routes, UploadIdsCannotEscapeTheirDirectory) {
  ASSERT_EQ(put("/b", "").status, 200);
  fs::create_directories(dir_ / "multipart");
  for (std::string id : {"..", "../../tmp", "%2e%2e%2fmeta", "0123456789ABCDEF0123456789ABCDEF", "abc",
                         "0123456789abcdef0123456789abcdef", ".complete-x"}) {
    auto r = put("/b/k?uploadId=" + id + "&partNumber=1", "x");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_TRUE(r.has("<Code>NoSuchUpload</Code>")) << id;
    EXPECT_EQ(call("DELETE", "/b/k?uploadId=" + id).status, 404) << id;
  }
  EXPECT_TRUE(fs::exists(dir_ / "index.db"));
}

TEST_F(S3Routes, DeleteObjectsAndCopy) {
  ASSERT_EQ(put("/b", "").status, 200);
  ASSERT_EQ(put("/b/a", "A").status, 200);
  ASSERT_EQ(put("/b/dir/b c+d", "B").status, 200);
  auto cp = put("/b/copy", "", [] {
    http::Headers h;
    h.set("x-amz-copy-source", "/b/dir/b%20c%2Bd");
    return h;
  }());
  ASSERT_EQ(cp.status, 200) << cp.body;
  EXPECT_TRUE(cp.has("<CopyObjectResult"));
  EXPECT_EQ(call("GET", "/b/copy").body, "B");
  auto missingSrc = put("/b/copy2", "", [] {
    http::Headers h;
    h.set("x-amz-copy-source", "b/none");
    return h;
  }());
  EXPECT_EQ(missingSrc.status, 404);

  std::string body = "<Delete><Object><Key>a</Key></Object><Object><Key>dir/b c+d</Key></Object>"
                     "<Object><Key>never</Key></Object></Delete>";
  http::Headers h;
  h.set("Content-MD5", md5b64(body));
  auto d = call("POST", "/b?delete", body, h);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_TRUE(d.has("<Deleted><Key>a</Key><DeleteMarker>true</DeleteMarker>"));
  EXPECT_TRUE(d.has("<Deleted><Key>never</Key></Deleted>"));
  EXPECT_EQ(call("GET", "/b/a").status, 404);
  EXPECT_EQ(call("GET", "/b/copy").body, "B");
  EXPECT_TRUE(call("POST", "/b?delete", "<Delete>").has("<Code>MalformedXML</Code>"));
  h.set("Content-MD5", md5b64("other"));
  EXPECT_TRUE(call("POST", "/b?delete", body, h).has("<Code>BadDigest</Code>"));
}

// x-amz-meta-* travels with the version through PUT, multipart uploads and copies, and
// comes back on GET and HEAD. rclone keeps modification times there and, when they
// differ, copies an object onto itself with REPLACE: the new version carries the new set.
TEST_F(S3Routes, UserMetadataTravelsWithTheVersion) {
  ASSERT_EQ(put("/b", "").status, 200);
  http::Headers h;
  h.set("X-Amz-Meta-Mtime", "1700000000.5");
  h.set("x-amz-meta-Album", "Ferien in Österreich");
  auto p = put("/b/k", "data", h);
  ASSERT_EQ(p.status, 200) << p.body;
  for (const char* m : {"GET", "HEAD"}) {
    auto g = call(m, "/b/k");
    EXPECT_EQ(g.headers.get("x-amz-meta-mtime"), "1700000000.5") << m;
    EXPECT_EQ(g.headers.get("x-amz-meta-album"), "Ferien in Österreich") << m;
  }
  auto copyTo = [&](const std::string& dst, const std::string& directive, http::Headers extra) {
    extra.set("x-amz-copy-source", "/b/k");
    if (!directive.empty()) extra.set("x-amz-metadata-directive", directive);
    return put(dst, "", extra);
  };
  ASSERT_EQ(copyTo("/b/copied", "", {}).status, 200);
  EXPECT_EQ(call("HEAD", "/b/copied").headers.get("x-amz-meta-album"), "Ferien in Österreich");
  http::Headers newTime;
  newTime.set("x-amz-meta-mtime", "1800000000");
  ASSERT_EQ(copyTo("/b/k", "REPLACE", newTime).status, 200);
  auto replaced = call("HEAD", "/b/k");
  EXPECT_EQ(replaced.headers.get("x-amz-meta-mtime"), "1800000000");
  EXPECT_FALSE(replaced.headers.has("x-amz-meta-album"));
  EXPECT_EQ(replaced.headers.get("ETag"), p.headers.get("ETag"));
  // The older version keeps its own.
  auto old = call("HEAD", "/b/k?versionId=" + p.headers.get("x-amz-version-id"));
  EXPECT_EQ(old.headers.get("x-amz-meta-mtime"), "1700000000.5");

  // Multipart: given at creation, carried by the completed version.
  http::Headers mh;
  mh.set("x-amz-meta-origin", "camera,1");
  std::string id = uploadIdOf(call("POST", "/b/mp?uploads", "", mh).body);
  ASSERT_EQ(put("/b/mp?uploadId=" + id + "&partNumber=1", "part").status, 200);
  ASSERT_EQ(call("POST", "/b/mp?uploadId=" + id, completeXml({{1, md5hex("part")}})).status, 200);
  EXPECT_EQ(call("GET", "/b/mp").headers.get("x-amz-meta-origin"), "camera,1");

  // At most 2 KiB of names and values: refused beyond, nothing stored.
  http::Headers big;
  big.set("x-amz-meta-n", std::string(2047, 'x'));
  EXPECT_EQ(put("/b/fits", "x", big).status, 200);
  big.set("x-amz-meta-n", std::string(2048, 'x'));
  for (auto r : {put("/b/big", "x", big), call("POST", "/b/big?uploads", "", big), copyTo("/b/big", "REPLACE", big)}) {
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.has("<Code>MetadataTooLarge</Code>")) << r.body;
  }
  EXPECT_EQ(call("GET", "/b/big").status, 404);
  EXPECT_FALSE(call("GET", "/b?uploads").has("<Key>big</Key>"));
}

// Cache-Control, Content-Disposition, Content-Encoding, Content-Language and Expires given
// on upload are kept with the version like user metadata (aws-chunked, the way the body
// was sent, is not), and a GET may ask for other values in its one answer.
TEST_F(S3Routes, StandardHeadersAreKeptAndCanBeOverridden) {
  ASSERT_EQ(put("/b", "").status, 200);
  http::Headers h;
  h.set("Cache-Control", "max-age=60");
  h.set("Content-Disposition", "attachment; filename=\"Ferien.jpg\"");
  h.set("Content-Encoding", "gzip");
  h.set("Content-Language", "de");
  h.set("Expires", "Thu, 01 Jan 2037 00:00:00 GMT");
  h.set("x-amz-meta-album", "x");
  ASSERT_EQ(put("/b/k", "data", h).status, 200);
  std::string id = uploadIdOf(call("POST", "/b/mp?uploads", "", h).body);
  ASSERT_EQ(put("/b/mp?uploadId=" + id + "&partNumber=1", "part").status, 200);
  ASSERT_EQ(call("POST", "/b/mp?uploadId=" + id, completeXml({{1, md5hex("part")}})).status, 200);
  http::Headers copy;
  copy.set("x-amz-copy-source", "/b/k");
  ASSERT_EQ(put("/b/copied", "", copy).status, 200);
  for (const char* target : {"/b/k", "/b/mp", "/b/copied"}) {
    for (const char* m : {"GET", "HEAD"}) {
      auto g = call(m, target);
      EXPECT_EQ(g.headers.get("Cache-Control"), "max-age=60") << m << target;
      EXPECT_EQ(g.headers.get("Content-Disposition"), "attachment; filename=\"Ferien.jpg\"") << m << target;
      EXPECT_EQ(g.headers.get("Content-Encoding"), "gzip") << m << target;
      EXPECT_EQ(g.headers.get("Content-Language"), "de") << m << target;
      EXPECT_EQ(g.headers.get("Expires"), "Thu, 01 Jan 2037 00:00:00 GMT") << m << target;
      EXPECT_EQ(g.headers.get("x-amz-meta-album"), "x") << m << target;
      EXPECT_FALSE(g.headers.has("x-amz-meta-:cache-control")) << m << target;
    }
  }
  // REPLACE takes the new set: what is not given again is gone.
  http::Headers replace;
  replace.set("x-amz-copy-source", "/b/k");
  replace.set("x-amz-metadata-directive", "REPLACE");
  replace.set("Cache-Control", "no-cache");
  ASSERT_EQ(put("/b/k", "", replace).status, 200);
  auto r = call("HEAD", "/b/k");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.headers.has("Content-Disposition"));
  // aws-chunked names the transfer, not the content.
  http::Headers chunked;
  chunked.set("Content-Encoding", "aws-chunked");
  chunked.set("x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
  chunked.set("x-amz-decoded-content-length", "1");
  auto c = put("/b/c", awsChunked("x", ""), chunked);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_FALSE(call("HEAD", "/b/c").headers.has("Content-Encoding"));
  // Overrides for one answer; the stored values stay.
  auto o = call("GET", "/b/k?response-content-disposition=inline&response-content-type=image%2Fjpeg");
  EXPECT_EQ(o.headers.get("Content-Disposition"), "inline");
  EXPECT_EQ(o.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(call("HEAD", "/b/k").headers.get("Content-Type"), "application/octet-stream");
}

// POST on a bucket is only the multi-object delete: anything else is the router's 405.
TEST_F(S3Routes, PostOnABucketIsOnlyMultiDelete) {
  ASSERT_EQ(put("/photos", "").status, 200);
  for (const char* t : {"/photos", "/photos/", "/photos?uploads", "/nope"}) {
    auto r = call("POST", t);
    EXPECT_EQ(r.status, 405) << t;
    EXPECT_EQ(r.headers.get("Allow"), "DELETE, GET, HEAD, PUT") << t;
    EXPECT_TRUE(r.has("Method Not Allowed")) << t;
  }
  EXPECT_EQ(call("POST", "/photos?acl").status, 501);
}

TEST_F(S3Routes, SetupGate) {
  http::Router gated;
  S3Context c = ctx_;
  c.setupComplete = [] { return false; };
  ASSERT_TRUE(registerS3Routes(gated, c));
  auto r = http::Request::make("GET", "/");
  http::BufferedResponse w;
  gated.serve(w, *r);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"error\":\"setup required\"}\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  // Like the router's own 405, ahead of the gate.
  auto post = http::Request::make("POST", "/photos");
  http::BufferedResponse pw;
  gated.serve(pw, *post);
  EXPECT_EQ(pw.status, 405);
}

// A body that ends before its Content-Length, or whose chunked transfer coding is
// broken, is the client's fault: 400 IncompleteBody, nothing stored, nothing logged as
// an error. Driven through a real server, where such bodies arise.
TEST_F(S3Routes, BrokenBodiesAreIncomplete) {
  ASSERT_EQ(put("/b", "").status, 200);
  std::string id = uploadIdOf(call("POST", "/b/mp?uploads").body);
  http::Handler inner = router_.handler();
  http::Server server("127.0.0.1:0", inner);
  ASSERT_TRUE(server.listen());
  std::thread t([&] { (void)server.serve(); });
  struct Case {
    const char* name;
    std::string target, headers, body;
  };
  const std::string part = "/b/mp?uploadId=" + id + "&partNumber=1";
  const Case cases[] = {
      {"short object", "/b/short", "Content-Length: 100\r\n", std::string(50, 'x')},
      {"bad chunk size", "/b/chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\nzz\r\n"},
      {"chunk longer than its size", "/b/chunked", "Transfer-Encoding: chunked\r\n", "2\r\nhello\r\n0\r\n\r\n"},
      {"short part", part, "Content-Length: 100\r\n", std::string(50, 'x')},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    http::test::writeAll(sock, "PUT " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body);
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send);  // the body ends here
    std::string answer;
    (void)http::test::readToEnd(sock, answer);  // to the server's close
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_NE(answer.find("<Code>IncompleteBody</Code>"), std::string::npos) << answer;
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  (void)server.shutdown(CancelToken::Clock::now() + std::chrono::seconds(10));
  t.join();
  EXPECT_EQ(call("GET", "/b/short").status, 404);
  EXPECT_EQ(call("GET", "/b/chunked").status, 404);
  EXPECT_FALSE(call("GET", "/b/mp?uploadId=" + id).has("<Part>"));
  EXPECT_EQ(filesUnder(dir_ / "tmp"), 0u);
}

// A client that disconnects in the middle of a body leaves no version and no file.
TEST_F(S3Routes, ClientVanishingMidUploadLeavesNothing) {
  ASSERT_EQ(put("/b", "").status, 200);
  auto init = call("POST", "/b/mp?uploads");
  std::string id = uploadIdOf(init.body);
  std::atomic<int> finished{0};
  http::Handler inner = router_.handler();
  http::Server server("127.0.0.1:0", [&](http::ResponseWriter& w, http::Request& r) {
    inner(w, r);
    ++finished;
  });
  ASSERT_TRUE(server.listen());
  std::thread t([&] { (void)server.serve(); });

  for (std::string target : {std::string("/b/vanish"), "/b/mp?uploadId=" + id + "&partNumber=1"}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    std::string head = "PUT " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n";
    http::test::writeAll(sock, head);
    std::string chunk(200000, 'x');
    http::test::writeAll(sock, chunk);
    sock.close();
  }
  // The handlers end on their own once they see the broken body.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && finished.load() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(finished.load(), 2);
  (void)server.shutdown(CancelToken::Clock::now() + std::chrono::seconds(10));
  t.join();
  EXPECT_EQ(filesUnder(dir_ / "tmp"), 0u);
  EXPECT_EQ(filesUnder(dir_ / "multipart" / id), 1u);  // meta only
  EXPECT_EQ(call("GET", "/b/vanish").status, 404);
  EXPECT_FALSE(call("GET", "/b/mp?uploadId=" + id).has("<Part>"));
}

// Conditional requests as S3 answers them: a table of headers against GET and HEAD of
// an existing object, the write conditions against each state of a key, and the
// copy-source conditions of both copies.
TEST_F(S3Routes, ConditionalRequests) {
  ASSERT_EQ(put("/b", "").status, 200);
  auto p = put("/b/k", "v1");
  ASSERT_EQ(p.status, 200);
  const std::string etag = p.headers.get("ETag");
  const std::string past = "Thu, 01 Jan 1970 00:00:00 GMT", future = "Thu, 01 Jan 2037 00:00:00 GMT";
  struct ReadCase {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const ReadCase reads[] = {
      {{{"If-Match", etag}}, 200},
      {{{"If-Match", "\"0123\""}}, 412},
      {{{"If-Match", "\"0123\", " + etag}}, 200},
      {{{"If-Match", "*"}}, 200},
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"0123\""}}, 200},
      {{{"If-Modified-Since", past}}, 200},
      {{{"If-Modified-Since", future}}, 304},
      {{{"If-Modified-Since", "not a date"}}, 200},
      {{{"If-Unmodified-Since", past}}, 412},
      {{{"If-Unmodified-Since", future}}, 200},
      // If-Match decides alone; so does If-None-Match.
      {{{"If-Match", etag}, {"If-Unmodified-Since", past}}, 200},
      {{{"If-None-Match", "\"0123\""}, {"If-Modified-Since", future}}, 200},
      {{{"If-None-Match", etag}, {"If-Modified-Since", past}}, 304},
      // A failed precondition before a not-modified answer.
      {{{"If-Match", "\"0123\""}, {"If-None-Match", etag}}, 412},
  };
  for (const char* method : {"GET", "HEAD"}) {
    for (const auto& c : reads) {
      http::Headers h;
      std::string trace = method;
      for (const auto& [name, value] : c.headers) {
        h.set(name, value);
        trace += " " + name + ": " + value;
      }
      auto r = call(method, "/b/k", "", h);
      EXPECT_EQ(r.status, c.status) << trace << "\n" << r.body;
      if (c.status == 304) {
        EXPECT_EQ(r.headers.get("ETag"), etag) << trace;
        EXPECT_TRUE(r.body.empty()) << trace;
      }
      if (c.status == 412 && std::string(method) == "GET") {
        EXPECT_TRUE(r.has("<Code>PreconditionFailed</Code>")) << trace;
      }
    }
  }
  EXPECT_EQ(call("GET", "/b/none", "", [] {
              http::Headers h;
              h.set("If-Match", "*");
              return h;
            }()).status,
            404);

  // Writes: create-only and replace-only-this-version, against each state of a key.
  ASSERT_EQ(put("/b/gone", "x").status, 200);
  ASSERT_EQ(call("DELETE", "/b/gone").status, 204);
  struct WriteCase {
    std::string key, header, value;
    int status;
  };
  const WriteCase writes[] = {
      {"k", "If-None-Match", "*", 412},    {"new1", "If-None-Match", "*", 200}, {"gone", "If-None-Match", "*", 200},
      {"k", "If-Match", "\"0123\"", 412},  {"new2", "If-Match", etag, 404},     {"k", "If-None-Match", etag, 501},
      {"k", "If-Match", etag, 200},
  };
  for (const auto& c : writes) {
    http::Headers h;
    h.set(c.header, c.value);
    auto before = call("GET", "/b/" + c.key);
    auto r = put("/b/" + c.key, "written", h);
    EXPECT_EQ(r.status, c.status) << c.key << " " << c.header << ": " << c.value << "\n" << r.body;
    if (c.status != 200) {
      EXPECT_EQ(call("GET", "/b/" + c.key).body, before.body) << c.key;  // nothing stored
    }
  }
  EXPECT_EQ(call("GET", "/b/k").body, "written");
  EXPECT_EQ(filesUnder(dir_ / "tmp"), 0u);

  // CompleteMultipartUpload: refused when the key exists; the upload stays to be completed.
  std::string id = uploadIdOf(call("POST", "/b/k?uploads").body);
  ASSERT_EQ(put("/b/k?uploadId=" + id + "&partNumber=1", "part").status, 200);
  http::Headers createOnly;
  createOnly.set("If-None-Match", "*");
  auto refused = call("POST", "/b/k?uploadId=" + id, completeXml({{1, md5hex("part")}}), createOnly);
  EXPECT_EQ(refused.status, 412) << refused.body;
  EXPECT_EQ(call("GET", "/b/k").body, "written");
  EXPECT_EQ(call("POST", "/b/k?uploadId=" + id, completeXml({{1, md5hex("part")}})).status, 200);
  EXPECT_EQ(call("GET", "/b/k").body, "part");

  // The copy-source conditions: whatever a GET answers other than 200 fails the copy.
  const std::string srcTag = call("HEAD", "/b/k").headers.get("ETag");
  std::string up = uploadIdOf(call("POST", "/b/dst?uploads").body);
  const std::pair<std::string, std::string> copyCases[] = {
      {"x-amz-copy-source-if-match", "\"0123\""}, {"x-amz-copy-source-if-none-match", srcTag},
      {"x-amz-copy-source-if-modified-since", future}, {"x-amz-copy-source-if-unmodified-since", past}};
  for (const auto& [name, value] : copyCases) {
    http::Headers h;
    h.set("x-amz-copy-source", "/b/k");
    h.set(name, value);
    auto copy = put("/b/dst", "", h);
    EXPECT_EQ(copy.status, 412) << name << "\n" << copy.body;
    EXPECT_EQ(put("/b/dst?uploadId=" + up + "&partNumber=1", "", h).status, 412) << name;
  }
  EXPECT_EQ(call("GET", "/b/dst").status, 404);
  http::Headers held;
  held.set("x-amz-copy-source", "/b/k");
  held.set("x-amz-copy-source-if-match", srcTag);
  held.set("x-amz-copy-source-if-modified-since", past);
  EXPECT_EQ(put("/b/dst", "", held).status, 200);
  EXPECT_EQ(put("/b/dst?uploadId=" + up + "&partNumber=1", "", held).status, 200);
}

// Racing create-only PUTs over real connections: the condition is checked where the
// version commits, so exactly one is stored.
TEST_F(S3Routes, RacingCreateOnlyPutsStoreOne) {
  ASSERT_EQ(put("/b", "").status, 200);
  http::Server server("127.0.0.1:0", router_.handler());
  ASSERT_TRUE(server.listen());
  std::thread t([&] { (void)server.serve(); });
  constexpr int kWriters = 20;
  std::vector<int> status(kWriters, 0);
  std::vector<std::thread> writers;
  std::latch connected(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      http::test::Client c(server.port());
      connected.arrive_and_wait();  // all connected, then all send at once
      status[i] = c.request("PUT", "/b/lock", "If-None-Match: *\r\n", "writer " + std::to_string(i)).status;
    });
  }
  for (auto& w : writers) w.join();
  (void)server.shutdown(CancelToken::Clock::now() + std::chrono::seconds(10));
  t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 412), kWriters - 1);
  auto versions = store_->ListVersions(*store_->BucketIDByName("b"), "lock");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), 1u);
}

// A copy onto itself that changes nothing is refused, as S3 does; restoring an older
// version over its key and replacing the metadata still work.
TEST_F(S3Routes, CopyOntoItself) {
  ASSERT_EQ(put("/b", "").status, 200);
  std::string v1 = put("/b/k", "old").headers.get("x-amz-version-id");
  ASSERT_EQ(put("/b/k", "new").status, 200);
  auto copy = [&](const std::string& source, const std::string& directive) {
    http::Headers h;
    h.set("x-amz-copy-source", source);
    if (!directive.empty()) h.set("x-amz-metadata-directive", directive);
    return put("/b/k", "", h);
  };
  for (const char* directive : {"", "COPY"}) {
    auto same = copy("/b/k", directive);
    EXPECT_EQ(same.status, 400) << directive;
    EXPECT_TRUE(same.has("<Code>InvalidRequest</Code>")) << same.body;
  }
  EXPECT_EQ(store_->ListVersions(*store_->BucketIDByName("b"), "k")->size(), 2u);
  EXPECT_EQ(copy("/b/k?versionId=" + v1, "").status, 200);
  EXPECT_EQ(call("GET", "/b/k").body, "old");
  EXPECT_EQ(copy("/b/k", "REPLACE").status, 200);
}

// Refusals that store nothing: a payload hash of other bytes, metadata that is no UTF-8.
TEST_F(S3Routes, RefusedUploadsStoreNothing) {
  ASSERT_EQ(put("/b", "").status, 200);
  auto sha = [](const std::string& s) {
    auto c = Checksum::Make(ChecksumAlgorithm::SHA256);
    c->Update(s.data(), s.size());
    return kivo::bytes::hexLower(c->Finish());
  };
  http::Headers h;
  h.set("x-amz-content-sha256", sha("other bytes"));
  auto r = put("/b/k", "payload", h);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.has("<Code>XAmzContentSHA256Mismatch</Code>")) << r.body;
  EXPECT_EQ(call("GET", "/b/k").status, 404);
  EXPECT_EQ(call("GET", "/b?versions").body.find("<Key>k</Key>"), std::string::npos);
  h.set("x-amz-content-sha256", sha("payload"));
  EXPECT_EQ(put("/b/ok", "payload", h).status, 200);
  // The same check on a part.
  std::string id = uploadIdOf(call("POST", "/b/mp?uploads").body);
  h.set("x-amz-content-sha256", sha("other"));
  EXPECT_EQ(put("/b/mp?uploadId=" + id + "&partNumber=1", "part", h).status, 400);

  for (const char* header : {"x-amz-meta-album", "Content-Disposition"}) {
    http::Headers bad;
    bad.set(header, "caf\xE9");  // Latin-1, not UTF-8
    auto m = put("/b/meta", "x", bad);
    EXPECT_EQ(m.status, 400) << header;
    EXPECT_TRUE(m.has("<Code>InvalidArgument</Code>")) << m.body;
    EXPECT_EQ(call("POST", "/b/meta?uploads", "", bad).status, 400) << header;
  }
  EXPECT_EQ(call("GET", "/b/k").status, 404);
  EXPECT_EQ(call("GET", "/b/meta").status, 404);
  EXPECT_EQ(filesUnder(dir_ / "tmp"), 0u);
}

// S3's multipart rules as clients rely on them: parts but the last of at least the
// minimum size, the checksum algorithm and a part's checksum answered back, part
// numbers strictly ascending.
TEST_F(S3Routes, MultipartRules) {
  ASSERT_EQ(put("/b", "").status, 200);
  http::Router strict;
  S3Context c = ctx_;
  c.minPartSize = 5 * 1024 * 1024;
  ASSERT_TRUE(registerS3Routes(strict, c));
  auto callStrict = [&](std::string method, std::string target, std::string body = {}, http::Headers h = {}) {
    auto r = http::Request::make(std::move(method), std::move(target), std::move(h), std::move(body));
    EXPECT_TRUE(r);
    http::BufferedResponse w;
    strict.serve(w, *r);
    return Resp{w.status, w.headers(), w.body};
  };
  http::Headers algo;
  algo.set("x-amz-checksum-algorithm", "SHA256");
  auto init = callStrict("POST", "/b/mp?uploads", "", algo);
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.headers.get("x-amz-checksum-algorithm"), "SHA256");
  algo.set("x-amz-checksum-algorithm", "MD4");
  EXPECT_EQ(callStrict("POST", "/b/other?uploads", "", algo).status, 400);
  std::string id = uploadIdOf(init.body);

  const std::string big(5 * 1024 * 1024, 'a'), small(5 * 1024 * 1024 - 1, 'b');
  http::Headers sum;
  auto sha = Checksum::Make(ChecksumAlgorithm::SHA256);
  sha->Update(small.data(), small.size());
  sum.set("x-amz-checksum-sha256", bytes::base64Encode(sha->Finish()));
  auto p1 = callStrict("PUT", "/b/mp?uploadId=" + id + "&partNumber=1", small, sum);
  ASSERT_EQ(p1.status, 200);
  EXPECT_EQ(p1.headers.get("x-amz-checksum-sha256"), sum.get("x-amz-checksum-sha256"));
  ASSERT_EQ(callStrict("PUT", "/b/mp?uploadId=" + id + "&partNumber=2", big).status, 200);
  ASSERT_EQ(callStrict("PUT", "/b/mp?uploadId=" + id + "&partNumber=3", "tail").status, 200);

  auto tooSmall = callStrict("POST", "/b/mp?uploadId=" + id,
                             completeXml({{1, md5hex(small)}, {2, md5hex(big)}, {3, md5hex("tail")}}));
  EXPECT_EQ(tooSmall.status, 400);
  EXPECT_TRUE(tooSmall.has("<Code>EntityTooSmall</Code>")) << tooSmall.body;
  auto twice = callStrict("POST", "/b/mp?uploadId=" + id,
                          completeXml({{2, md5hex(big)}, {2, md5hex(big)}, {3, md5hex("tail")}}));
  EXPECT_TRUE(twice.has("<Code>InvalidPartOrder</Code>")) << twice.body;
  // Only the last part may be small: the upload is still there to be completed so.
  auto done = callStrict("POST", "/b/mp?uploadId=" + id, completeXml({{2, md5hex(big)}, {3, md5hex("tail")}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(call("GET", "/b/mp").body, big + "tail");
}

// A stopping server does not wait for a completion still assembling: its deadline
// cancels the request, the upload is given back whole for the client's retry, and the
// server is gone long before the assembly would have ended.
TEST_F(S3Routes, StopDoesNotWaitForAnAssemblingCompletion) {
  ASSERT_EQ(put("/b", "").status, 200);
  std::string id = uploadIdOf(call("POST", "/b/long?uploads").body);
  std::string part(16 << 20, 'q');
  ASSERT_EQ(put("/b/long?uploadId=" + id + "&partNumber=1", part).status, 200);
  std::string xml = completeXml({{1, md5hex(part)}});
  // 256 reads of 64 KiB at 40 ms each: over ten seconds when left to finish.
  env_->slowAssembly = true;

  auto server = std::make_unique<http::Server>("127.0.0.1:0", router_.handler());
  ASSERT_TRUE(server->listen());
  std::thread serving([&] { (void)server->serve(); });
  std::string answer;
  std::thread client([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
    http::test::writeAll(sock, "POST /b/long?uploadId=" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               "Content-Length: " + std::to_string(xml.size()) + "\r\n\r\n" + xml);
    (void)http::test::readToEnd(sock, answer);
  });
  ASSERT_TRUE(env_->waitAssembling(std::chrono::seconds(30)));

  const auto began = std::chrono::steady_clock::now();
  auto sd = server->shutdown(CancelToken::Clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(sd);
  EXPECT_TRUE(sd.error().is(ErrDeadlineExceeded));
  // The cancelled completion answers before the server goes (its destruction would
  // cut a late answer off).
  client.join();
  serving.join();
  server.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(answer.find("503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << answer;

  // Nothing half-made is visible, and the retry completes the upload.
  EXPECT_EQ(call("GET", "/b/long").status, 404);
  EXPECT_TRUE(call("GET", "/b/long?uploadId=" + id).has("<PartNumber>1</PartNumber>"));
  EXPECT_EQ(filesUnder(dir_ / "tmp"), 0u);
  env_->slowAssembly = false;
  auto done = call("POST", "/b/long?uploadId=" + id, xml);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(call("GET", "/b/long").body.size(), part.size());
}

}  // namespace
}  // namespace kivo::s3
