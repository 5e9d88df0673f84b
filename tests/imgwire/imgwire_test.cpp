// Previews (S3 GET ?preview) and image information (management route) over real
// sockets on 127.0.0.1, a real store in a temporary directory and small pictures made
// by libvips in the test.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "mgmt/context.hpp"
#include "mgmt/imageinfo.hpp"
#include "s3/preview.hpp"
#include "s3/s3.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "imaging/fixtures.hpp"
#include "imaging/imaging.hpp"
#include "nodecfg/config.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace kivo::s3 {
namespace {

namespace fs = std::filesystem;
using namespace imaging::testing;
using http::test::Client;
using http::test::Response;

// Request and response bodies are strings here, while the picture fixtures produce Bytes. NUL
// bytes survive because the copy goes by range.
std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

// Random pixels: a JPEG of them stays large after scaling, so the server cannot fit a
// cached preview into its small-body buffer and must send it chunked.
Pixels noise(int w, int h) {
  Pixels px{w, h, 3, {}};
  // The cast comes first so that the product is computed in size_t and not in int.
  px.data.resize(static_cast<std::size_t>(w) * h * 3);
  // The fixed seed gives the same pixels on every run, so the sizes the test depends on do not
  // vary.
  std::mt19937 rng(7);
  for (auto& c : px.data) c = static_cast<unsigned char>(rng());
  return px;
}

// Runs an HTTP server on its own thread for as long as the object lives. The thread uses this
// object directly, so it must not move; the fixture keeps it behind a unique_ptr.
class Listener {
 public:
  // Port 0 lets the system pick a free port. Listening happens in the constructor, before the
  // thread starts, so port() is valid and clients can connect as soon as construction ends. A
  // failed listen throws while there is no thread to join yet.
  explicit Listener(http::Handler h) : server_("127.0.0.1:0", std::move(h)) {
    if (auto st = server_.listen(); !st) throw std::runtime_error(st.error().message());
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  // Shutdown makes serve() return, giving open requests up to 30 seconds, and then the thread is
  // joined. Destroying a std::thread that is still joinable would end the process.
  ~Listener() {
    (void)server_.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  // Declared before the thread, so it is destroyed after it.
  http::Server server_;
  std::thread thread_;
};

// Gives each test a fresh store and configuration in its own directory and two servers, one with
// the S3 routes and one with the image information route. Both work on the same store, so an
// object uploaded through s3() can be queried through mgmt(). A test starts with makeBucket(), and
// management requests need setUpNode() before they get past the setup gate.
class ImgWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(imaging::init().has_value()); }

  void SetUp() override {
    // The counter separates tests within one process and the process id separates processes.
    // Leftovers under the same name are removed before use.
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("kivo-imgwire-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto cfg = nodecfg::Config::Ensure(dir_ / "config.json");
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = *cfg;
    auto st = store::Store::Open(store::Options{(dir_ / "data").string(), "node-a"});
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;

    // The S3 routes as the node registers them, with the preview path plugged in.
    S3Context s3ctx;
    s3ctx.store = store_.get();
    // The preview callback keeps a plain pointer to the store, so the store must outlive the S3
    // server. TearDown stops the servers first for that reason.
    store::Store* raw = store_.get();
    s3ctx.preview = [raw](http::ResponseWriter& w, http::Request& r, const store::Version& v) {
      ServePreview(*raw, w, r, v);
    };
    ASSERT_TRUE(registerS3Routes(s3Router_, s3ctx));
    // The server starts after its routes are registered, so no request can meet a half-filled
    // router.
    s3_ = std::make_unique<Listener>(s3Router_.handler());

    // The context gets plain pointers, with ownership staying in cfg_ and store_.
    ctx_.cfg = cfg_.get();
    ctx_.store = store_.get();
    ASSERT_TRUE(mgmt::registerImageInfoRoute(mgmtRouter_, ctx_));
    mgmt_ = std::make_unique<Listener>(mgmtRouter_.handler());
  }
  // The store's cache and blob paths.
  store::Internals internals() const { return store::Internals(*store_); }
  // The order matters: both servers stop first, so no handler is still using the store when it
  // closes, and the directory goes last, once nothing has files open in it.
  void TearDown() override {
    s3_.reset();
    mgmt_.reset();
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  // Fills in the settings without which the image information route answers 503 "setup required",
  // as ImageInfoGateAndErrors shows.
  void setUpNode() {
    ASSERT_TRUE(cfg_->Update([](nodecfg::Data& d) {
      d.SignalingURL = "ws://127.0.0.1:9";
      d.SignalingToken = "token";
      d.StorageSecret = "secret";
    }));
  }

  // Each call opens a new connection. The headers are raw lines, and each must end with CRLF, as
  // put() and the Range request do.
  Response s3(std::string_view method, std::string_view target, std::string_view headers = "",
              std::string_view body = "") {
    Client c(s3_->port());
    return c.request(method, target, headers, body);
  }
  Response mgmt(std::string_view target) {
    Client c(mgmt_->port());
    return c.request("GET", target);
  }
  // Stores an object and returns its version id.
  std::string put(const std::string& key, const std::string& contentType, const std::string& body) {
    // The key goes into the request target as it is, so callers must percent-encode it themselves,
    // for example a%20b for a space.
    auto r = s3("PUT", "/photos/" + key, "Content-Type: " + contentType + "\r\n", body);
    EXPECT_EQ(r.status, 200) << r.body();
    // Tests use this id to find the blob and the cached previews on disk.
    return r.header("x-amz-version-id");
  }
  // The bucket name is fixed, and put() writes to the same one.
  void makeBucket() { ASSERT_EQ(s3("PUT", "/photos").status, 200); }

  fs::path dir_;
  std::shared_ptr<nodecfg::Config> cfg_;
  std::shared_ptr<store::Store> store_;
  http::Router s3Router_;
  http::Router mgmtRouter_;
  mgmt::Context ctx_;
  // Declared last, so the servers would be destroyed before the routers and the store they use,
  // even without TearDown.
  std::unique_ptr<Listener> s3_;
  std::unique_ptr<Listener> mgmt_;
};

// These failures are plain text with a trailing newline, unlike the XML documents of S3 errors.
void expectTextError(const Response& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body(), text + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// First render: Content-Length and the cache headers; second request: the cached file,
// byte for byte, streamed without a length of its own. A Range header changes nothing.
TEST_F(ImgWire, PreviewRenderThenCacheHit) {
  makeBucket();
  std::string vid = put("big.jpg", "image/jpeg", str(encode(noise(1200, 900), "jpeg")));

  auto first = s3("GET", "/photos/big.jpg?preview");
  ASSERT_EQ(first.status, 200) << first.body();
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body().size()));
  // These headers describe the stored object, so they must not appear on a picture derived from
  // it.
  for (const char* h : {"ETag", "Last-Modified", "Accept-Ranges"}) EXPECT_FALSE(first.has(h)) << h;
  Decoded d = decode(first.body());
  EXPECT_EQ(d.width, 256);
  EXPECT_EQ(d.height, 192);
  // An ASSERT, because the check for chunked encoding below is meaningful just for a body above
  // this limit.
  ASSERT_GT(first.body().size(), 8192u);  // larger than the server's small-body buffer
  // The cache entry is named by version id and size, so a new version of the key cannot pick up an
  // old preview.
  EXPECT_TRUE(fs::is_regular_file(internals().previewPath(vid, 256)));

  // The bare ?preview used before means 256, so this request finds the entry written by the first
  // one.
  auto second = s3("GET", "/photos/big.jpg?preview=256", "Range: bytes=0-9\r\n");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body(), first.body());
  // The stored file is streamed, so the length is not announced. Full status 200 and no
  // Content-Range show that the Range header was ignored.
  EXPECT_FALSE(second.has("Content-Length"));
  EXPECT_EQ(second.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(second.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(second.header("Cache-Control"), "private, max-age=86400");
  EXPECT_FALSE(second.has("Content-Range"));

  // The cached file is what is served: a changed file shows up as is.
  {
    std::ofstream f(internals().previewPath(vid, 256), std::ios::binary | std::ios::trunc);
    // 10000 bytes of text cannot come out of a render, so getting them back proves that the file
    // was read.
    f << std::string(10000, 'x');
  }
  EXPECT_EQ(s3("GET", "/photos/big.jpg?preview").body(), std::string(10000, 'x'));

  // The plain GET still returns the object itself.
  auto plain = s3("GET", "/photos/big.jpg");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Type"), "image/jpeg");
  EXPECT_NE(plain.body(), first.body());
}

// The query value picks the box after clamping; each size is its own cache entry.
TEST_F(ImgWire, PreviewSizeClampingAndFit) {
  makeBucket();
  // The id of this 1200x900 picture is kept for the look into the cache at the end.
  std::string vid = put("a.jpg", "image/jpeg", str(encode(quadrants(1200, 900), "jpeg")));
  put("small.png", "image/png", str(encode(quadrants(100, 50), "png")));
  put("portrait.jpg", "image/jpeg", str(jpegWithOrientation(80, 40, 6)));
  // The expected sizes follow from clamping and then fitting: 10 is raised to 32, giving 32x24,
  // and 5000 is lowered to 1024, giving 1024x768. %20100%20 decodes to 100 between blanks and
  // counts as 100. The portrait is stored as 80x40, turned to 40x80 and fitted to 32x64.
  struct Case {
    const char* target;
    int w, h;
  } cases[] = {
      {"/photos/a.jpg?preview=10", 32, 24},       {"/photos/a.jpg?preview=5000", 1024, 768},
      {"/photos/a.jpg?preview=abc", 256, 192},    {"/photos/a.jpg?preview=-1", 256, 192},
      {"/photos/a.jpg?preview=", 256, 192},       {"/photos/a.jpg?preview=%20100%20", 100, 75},
      {"/photos/small.png?preview=256", 100, 50},  // never enlarged
      {"/photos/portrait.jpg?preview=64", 32, 64},  // orientation 6: stored landscape, shown upright
  };
  for (const auto& c : cases) {
    auto r = s3("GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body();
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg") << c.target;
    Decoded d = decode(r.body());
    EXPECT_EQ(d.width, c.w) << c.target;
    EXPECT_EQ(d.height, c.h) << c.target;
    EXPECT_EQ(r.body().substr(0, 2), "\xFF\xD8") << c.target;
  }
  // The unusable values (abc, -1 and empty) share the entry for 256.
  for (int size : {32, 100, 256, 1024}) EXPECT_TRUE(fs::exists(internals().previewPath(vid, size))) << size;
  // The cache uses the clamped size. If the raw number were used, clients could fill the disk with
  // one entry per value.
  EXPECT_FALSE(fs::exists(internals().previewPath(vid, 10)));
  EXPECT_FALSE(fs::exists(internals().previewPath(vid, 5000)));
}

TEST_F(ImgWire, PreviewFailures) {
  makeBucket();
  const std::string jpeg = str(encode(quadrants(64, 48), "jpeg"));
  put("note.txt", "text/plain", "hello");
  put("upper.jpg", "Image/JPEG", jpeg);
  // The explicit length of 12 keeps the NUL bytes. The declared type passes the image check, so
  // this upload fails later, while decoding.
  put("photo.heic", "image/heic", std::string("\0\0\0\x18" "ftypheic", 12) + std::string(200, '\x01'));
  put("empty.png", "image/png", "");
  // A PNG signature takes 8 bytes and the header chunk 25, so 60 bytes keep the size of the
  // picture but lose most of its pixel data.
  put("cut.png", "image/png", str(encode(quadrants(64, 48), "png")).substr(0, 60));
  std::string gone = put("gone.jpg", "image/jpeg", jpeg);
  put("deleted.jpg", "image/jpeg", jpeg);
  // Deleting adds a marker version, which the test looks up further down.
  ASSERT_EQ(s3("DELETE", "/photos/deleted.jpg").status, 204);

  expectTextError(s3("GET", "/photos/note.txt?preview"), 415, "preview unsupported for content type");
  // The type comparison is case-sensitive. The bytes are a valid JPEG, so the refusal comes from
  // the type alone.
  expectTextError(s3("GET", "/photos/upper.jpg?preview"), 415, "preview unsupported for content type");
  expectTextError(s3("GET", "/photos/photo.heic?preview"), 415, "cannot decode image");
  expectTextError(s3("GET", "/photos/empty.png?preview"), 415, "cannot decode image");
  expectTextError(s3("GET", "/photos/cut.png?preview=64"), 415, "cannot decode image");

  // The delete marker named by its version id has no content type.
  auto versions = store_->ListVersions(*store_->BucketIDByName("photos"), "deleted.jpg");
  ASSERT_TRUE(versions);
  // Stays empty if the list holds no deleted version, which the ASSERT below catches.
  std::string marker;
  for (const auto& v : *versions)
    if (v.Deleted) marker = v.VersionID;
  ASSERT_FALSE(marker.empty());
  expectTextError(s3("GET", "/photos/deleted.jpg?preview&versionId=" + marker), 415,
                  "preview unsupported for content type");

  // A blob file lost from the disk.
  ASSERT_TRUE(fs::remove(internals().blobPath(gone)));
  // The version is still known to the store, so this is a server error and not a 404.
  expectTextError(s3("GET", "/photos/gone.jpg?preview"), 500, "open blob failed");

  // Nothing was cached for failed previews.
  EXPECT_FALSE(fs::exists(internals().previewPath(gone, 256)));

  // Lookup errors stay S3 error documents.
  auto missing = s3("GET", "/photos/none.jpg?preview");
  // The key is looked up before the preview code runs, so the answer is in the S3 form.
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body().find("<Code>NoSuchKey</Code>"), std::string::npos);
}

// A cache that cannot be written does not cost the answer: the preview is served
// (computed again each time).
TEST_F(ImgWire, PreviewCacheWriteFailureIgnored) {
  makeBucket();
  std::string vid = put("a.png", "image/png", str(encode(quadrants(300, 200), "png")));
  // The directory that would hold the cached preview is replaced by a plain file of the same name,
  // so nothing can be created below it.
  fs::path shard = internals().previewPath(vid, 64).parent_path();
  fs::remove_all(shard);
  fs::create_directories(shard.parent_path());
  std::ofstream(shard) << "not a directory";
  // The second round shows that the failed write left nothing behind that would disturb a later
  // request.
  for (int i = 0; i < 2; ++i) {
    auto r = s3("GET", "/photos/a.png?preview=64");
    ASSERT_EQ(r.status, 200) << r.body();
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body().size()));
    Decoded d = decode(r.body());
    EXPECT_EQ(d.width, 64);
    // 200 * 64 / 300 is 42.7, cut to 42.
    EXPECT_EQ(d.height, 42);
  }
}

// ---- Image information ----

std::string errorOf(const Response& r) {
  // Throws, and so fails the test, when the body is not a JSON object with a text member "error".
  return std::string(boost::json::parse(r.body()).as_object().at("error").as_string());
}

TEST_F(ImgWire, ImageInfoGateAndErrors) {
  makeBucket();
  put("a.png", "image/png", str(encode(quadrants(10, 10), "png")));
  put("note.txt", "text/plain", "hello");
  put("upper.jpg", "Image/JPEG", str(encode(quadrants(10, 10), "jpeg")));
  put("deleted.png", "image/png", str(encode(quadrants(10, 10), "png")));
  ASSERT_EQ(s3("DELETE", "/photos/deleted.png").status, 204);

  // This must run before setUpNode(), because it tests the gate. The body looks like JSON, but the
  // gate sends it as plain text.
  auto gated = mgmt("/api/v1/buckets/photos/image-info/a.png");
  EXPECT_EQ(gated.status, 503);
  EXPECT_EQ(gated.body(), "{\"error\":\"setup required\"}\n");
  EXPECT_EQ(gated.header("Content-Type"), "text/plain; charset=utf-8");

  setUpNode();
  // A deleted key answers like one that never existed, and a wrong content type is refused without
  // looking at the data: upper.jpg holds a valid JPEG.
  struct Case {
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {"/api/v1/buckets/nope/image-info/a.png", 404, "bucket not found"},
      {"/api/v1/buckets/photos/image-info/missing.png", 404, "key not found"},
      {"/api/v1/buckets/photos/image-info/deleted.png", 404, "key not found"},
      {"/api/v1/buckets/photos/image-info/note.txt", 415, "not an image"},
      {"/api/v1/buckets/photos/image-info/upper.jpg", 415, "not an image"},
  };
  for (const auto& c : cases) {
    auto r = mgmt(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(errorOf(r), c.error) << c.target;
  }
}

// The whole answer as sent: member order, plain decimal numbers (GPS), the unit words
// and the escaping of <, > and & in strings.
TEST_F(ImgWire, ImageInfoBodies) {
  makeBucket();
  setUpNode();
  // No lens tag is set, so the expected body has no "lens" member. 3/1000 becomes 1/333, and 30
  // minutes west become -0.5.
  ExifBuilder x;
  x.ascii(EXIF_IFD_0, EXIF_TAG_MAKE, "Canon")
      .ascii(EXIF_IFD_0, EXIF_TAG_MODEL, "Canon EOS R6")
      .shorts(EXIF_IFD_0, EXIF_TAG_ORIENTATION, {1})
      .ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "2024:06:01 12:30:00")
      .rationals(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, {{28, 10}})
      .rationals(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, {{3, 1000}})
      .shorts(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, {200})
      .rationals(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, {{35, 2}})
      .ascii(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF, "N")
      .rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE, {{55, 1}, {45, 1}, {0, 1}})
      .ascii(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE_REF, "W")
      .rationals(EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE, {{0, 1}, {30, 1}, {0, 1}});
  const std::string jpeg = str(withExif(encode(quadrants(64, 48), "jpeg"), x.block()));
  put("cam.jpg", "image/jpeg", jpeg);
  const std::string png = str(encode(quadrants(100, 50), "png"));
  // The type passes because it begins with image/, and its parameter brings in the characters that
  // need escaping.
  put("plain.png", "image/png;x=<a&b>", png);
  const std::string heic = std::string("\0\0\0\x18" "ftypheic", 12) + std::string(100, '\x02');
  put("photo.heic", "image/heic", heic);

  auto cam = mgmt("/api/v1/buckets/photos/image-info/cam.jpg");
  ASSERT_EQ(cam.status, 200) << cam.body();
  EXPECT_EQ(cam.header("Content-Type"), "application/json");
  // Compared as text and not as parsed JSON, since parsing would hide the order, the number forms
  // and the final newline.
  EXPECT_EQ(cam.body(), R"({"width":64,"height":48,"format":"jpeg","content_type":"image/jpeg","size":)" +
                            std::to_string(jpeg.size()) +
                            R"(,"exif":{"date_taken":"2024:06:01 12:30:00","camera":"Canon Canon EOS R6",)"
                            R"("aperture":"f/2.8","exposure":"1/333 с","iso":200,"focal_length":"17.5 мм",)"
                            R"("gps":{"lat":55.75,"lon":-0.5},"orientation":1}})"
                            "\n");

  auto plain = mgmt("/api/v1/buckets/photos/image-info/plain.png");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body(), R"({"width":100,"height":50,"format":"png","content_type":"image/png;x=\u003ca\u0026b\u003e","size":)" +
                              std::to_string(png.size()) + "}\n");

  auto unknown = mgmt("/api/v1/buckets/photos/image-info/photo.heic");
  ASSERT_EQ(unknown.status, 200);
  // Unlike a preview, undecodable data is not an error here: the answer is 200 with zero sizes.
  // The 112 bytes are 12 + 100.
  EXPECT_EQ(unknown.body(), R"({"width":0,"height":0,"format":"","content_type":"image/heic","size":112})"
                            "\n");
}

// Keys with slashes and spaces reach the route whole.
TEST_F(ImgWire, ImageInfoNestedKey) {
  makeBucket();
  setUpNode();
  // The same encoded key is used for the upload and the query, so both routes must decode %20
  // alike and keep the slashes as part of the key.
  put("2024/june/a%20b.gif", "image/gif", str(encode(quadrants(20, 10), "gif")));
  auto r = mgmt("/api/v1/buckets/photos/image-info/2024/june/a%20b.gif");
  ASSERT_EQ(r.status, 200) << r.body();
  auto o = boost::json::parse(r.body()).as_object();
  EXPECT_EQ(o.at("format").as_string(), "gif");
  EXPECT_EQ(o.at("width").as_int64(), 20);
  EXPECT_FALSE(o.contains("exif"));
}

}  // namespace
}  // namespace kivo::s3
