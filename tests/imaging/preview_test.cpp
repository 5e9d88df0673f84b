/*
 * Checks the rendering of a picture into a small JPEG: parsing the requested size, fitting into a
 * square box, decoding, scaling, turning by EXIF orientation, replacing transparency with black,
 * and encoding. Most tests encode a synthetic picture whose four quadrants have known colours,
 * render it, decode the result and sample the quadrant centres. Input arrives as memory, a path or
 * an open descriptor, and failures are told apart as Open or Decode. init() has to succeed before
 * anything else, so the fixture and the plain tests further down each call it first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "imaging/fixtures.hpp"
#include "imaging/preview.hpp"

namespace kivo::imaging {
namespace {

using namespace testing;

class PreviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init().has_value()); }
};

// Returns the JPEG bytes or a PreviewFailure.
PreviewResult<std::string> render(const Bytes& b, int size) { return RenderPreview(ImageInput::memory(span(b)), size); }

// The first quantisation value of the luminance table (DQT), 0 when absent.
int firstLumaQuant(const std::string& jpeg) {
  // The search starts behind the two-byte start marker. In a DQT segment the marker takes 2 bytes,
  // the length 2 and the table id 1, so the first value sits at offset 5. The first table found is
  // taken as the luminance one.
  for (std::size_t i = 2; i + 5 < jpeg.size(); ++i)
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xDB)
      return static_cast<unsigned char>(jpeg[i + 5]);
  return 0;
}
// Looks at every byte pair without parsing segments. In JPEG scan data 0xFF is followed by 0x00 or
// a restart marker, so compressed pixels cannot pass for the markers asked for here.
bool hasMarker(const std::string& jpeg, unsigned char m) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == m) return true;
  return false;
}

TEST_F(PreviewTest, ParsePreviewSize) {
  // Whole numbers are clamped to 32..1024, so "0007" gives 32. Zero, negatives and anything that
  // is not a number give the default 256. Surrounding blanks and a single plus sign are accepted.
  // The largest 64-bit value still clamps to 1024, while a number beyond 64 bits counts as
  // unparsable and gives 256.
  const std::pair<const char*, int> cases[] = {
      {"", 256},      {"abc", 256},   {"-1", 256},    {"0", 256},     {"-0", 256},  {"+0", 256},
      {"10", 32},     {"31", 32},     {"32", 32},     {"100", 100},   {"+100", 100}, {" 300 ", 300},
      {"\t64\n", 64}, {"1024", 1024}, {"1025", 1024}, {"5000", 1024}, {"9223372036854775807", 1024}, {"99999999999999999999", 256}, {"-99999999999999999999", 256},
      {"0007", 32},   {"12px", 256},  {"1.5", 256},   {"0x20", 256},  {"- 5", 256}, {"+", 256}, {"++5", 256}, {"+-5", 256}, {"1 2", 256},
  };
  for (auto [raw, want] : cases) EXPECT_EQ(parsePreviewSize(raw), want) << '"' << raw << '"';
}

TEST_F(PreviewTest, FitRule) {
  // The longer side becomes the box size and the other is scaled and cut to a whole number:
  // 1000x999 gives 999 * 256 / 1000 = 255.7, so 255. For 300x2 in a box of 32 the result is 0.2,
  // which is raised to 1.
  struct Case {
    Dimensions in;
    int size;
    Dimensions want;
  } cases[] = {
      {{4000, 3000}, 256, {256, 192}},  {{3000, 4000}, 256, {192, 256}},  // landscape, portrait
      {{1000, 999}, 256, {256, 255}},   {{257, 256}, 256, {256, 255}},    // truncated, not rounded
      {{100, 50}, 256, {100, 50}},      {{256, 256}, 256, {256, 256}},    // never enlarged
      {{500, 500}, 256, {256, 256}},    {{300, 2}, 32, {32, 1}},          // at least 1
      {{2, 300}, 32, {1, 32}},          {{1500, 1000}, 256, {256, 170}},
      {{257, 10}, 256, {256, 9}},       {{65535, 65535}, 1024, {1024, 1024}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitPreview(c.in, c.size), c.want) << c.in.width << "x" << c.in.height << " @" << c.size;
  }
}

// What each failure answers (status and text) is the S3 preview handler's: tests/s3.
TEST_F(PreviewTest, ImageContentType) {
  // A case-sensitive prefix test: the bare prefix passes, with no subtype needed.
  EXPECT_TRUE(isImageContentType("image/"));
  EXPECT_TRUE(isImageContentType("image/jpeg"));
  EXPECT_FALSE(isImageContentType("Image/JPEG"));
  EXPECT_FALSE(isImageContentType("text/plain"));
  EXPECT_FALSE(isImageContentType(""));
}

// Every format decodes; a picture that fits is copied at its own size as a baseline
// JPEG of quality 80 (libjpeg's luminance table starts at 6 for quality 80).
TEST_F(PreviewTest, EveryFormat) {
  for (const std::string fmt : {"jpeg", "png", "gif", "bmp", "tiff", "webp"}) {
    SCOPED_TRACE(fmt);
    auto out = render(encode(quadrants(64, 48), fmt), 256);
    ASSERT_TRUE(out.has_value()) << previewFailureName(out.error());
    ASSERT_GE(out->size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>((*out)[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*out)[1]), 0xD8);
    // In JPEG, 0xC0 opens a baseline frame and 0xC2 a progressive one; 0xE1 is the APP1 segment
    // that carries EXIF.
    EXPECT_TRUE(hasMarker(*out, 0xC0)) << "baseline SOF0";
    EXPECT_FALSE(hasMarker(*out, 0xC2)) << "not progressive";
    EXPECT_FALSE(hasMarker(*out, 0xE1)) << "no EXIF in previews";
    EXPECT_EQ(firstLumaQuant(*out), 6);
    Decoded d = decode(*out);
    EXPECT_EQ(d.width, 64);
    EXPECT_EQ(d.height, 48);
    // The points are quadrant centres, far from the colour edges that JPEG compression blurs. The
    // comparison is approximate because the preview is lossy.
    EXPECT_TRUE(near(d.at(16, 12), kTL));
    EXPECT_TRUE(near(d.at(48, 12), kTR));
    EXPECT_TRUE(near(d.at(16, 36), kBL));
    EXPECT_TRUE(near(d.at(48, 36), kBR));
  }
}

// Scaled sizes follow the fit rule exactly, through the JPEG shrink-on-load and the
// WebP scale-on-load paths as well as plain Lanczos.
TEST_F(PreviewTest, ScaledSizes) {
  // The rows mix strong and slight reductions and also cover truncation: 999x1000 gives 255.7 and
  // so 255, and 333x500 in 64 gives 42.6 and so 42. The last row already fits and keeps its size.
  struct Case {
    const char* fmt;
    int w, h, size, ww, wh;
  } cases[] = {
      {"jpeg", 2400, 1800, 256, 256, 192}, {"jpeg", 2000, 1500, 256, 256, 192}, {"jpeg", 999, 1000, 256, 255, 256},
      {"png", 1000, 999, 256, 256, 255},   {"png", 300, 2, 32, 32, 1},           {"webp", 1500, 1000, 256, 256, 170},
      {"gif", 400, 300, 100, 100, 75},     {"tiff", 333, 500, 64, 42, 64},       {"bmp", 500, 250, 256, 256, 128},
      {"jpeg", 100, 50, 1024, 100, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fmt) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    auto out = render(encode(quadrants(c.w, c.h), c.fmt), c.size);
    ASSERT_TRUE(out.has_value()) << previewFailureName(out.error());
    Decoded d = decode(*out);
    EXPECT_EQ(d.width, c.ww);
    EXPECT_EQ(d.height, c.wh);
    // A result such as 32x1 has no four quadrants to sample, so just its size is checked.
    if (c.wh >= 8 && c.ww >= 8) {
      EXPECT_TRUE(near(d.at(c.ww / 4, c.wh / 4), kTL));
      EXPECT_TRUE(near(d.at(3 * c.ww / 4, 3 * c.wh / 4), kBR));
    }
  }
}

TEST_F(PreviewTest, SameInputSameBytes) {
  Bytes jpeg = encode(quadrants(900, 600), "jpeg");
  // The box is smaller than the picture, so scaling is part of what must repeat exactly.
  auto a = render(jpeg, 128), b = render(jpeg, 128);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// Each EXIF orientation turns the stored picture upright. The expected colour of each
// upright quadrant is looked up in the stored picture through the orientation's own
// definition (where stored row 0 and column 0 belong).
TEST_F(PreviewTest, Orientations) {
  // The sides differ, so a missing turn shows in the size as well as in the colours.
  const int W = 64, H = 32;  // stored size
  Pixels stored = quadrants(W, H);
  auto storedAt = [&](int x, int y) {
    const unsigned char* p = stored.at(x, y);
    return RGB{p[0], p[1], p[2]};
  };
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    auto out = render(jpegWithOrientation(W, H, o), 256);
    ASSERT_TRUE(out.has_value()) << previewFailureName(out.error());
    Decoded d = decode(*out);
    // Orientations 5 to 8 swap the axes, so the preview takes the stored height as its width.
    const bool turned = o >= 5;
    // The size must match before sampling, because the points below are computed from it and then
    // mapped into the stored picture.
    ASSERT_EQ(d.width, turned ? H : W);
    ASSERT_EQ(d.height, turned ? W : H);
    // The pairs are quarters of width and height, which gives the four quadrant centres.
    for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
      const int x = d.width * fx / 4, y = d.height * fy / 4;  // upright quadrant centre
      int sx = 0, sy = 0;
      // Maps an upright point back to the stored one. For orientation 6 the upright picture is
      // 32x64; its point (8, 16) comes from column 16 and row 31 - 8 = 23, so the upright top-left
      // shows the stored bottom-left.
      switch (o) {
        case 1: sx = x, sy = y; break;
        case 2: sx = W - 1 - x, sy = y; break;
        case 3: sx = W - 1 - x, sy = H - 1 - y; break;
        case 4: sx = x, sy = H - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = H - 1 - x; break;
        case 7: sx = W - 1 - y, sy = H - 1 - x; break;
        case 8: sx = W - 1 - y, sy = x; break;
      }
      EXPECT_TRUE(near(d.at(x, y), storedAt(sx, sy))) << "at " << x << "," << y;
    }
  }
}

TEST_F(PreviewTest, PortraitFromOrientationSixIsTallerThanWide) {
  auto out = render(jpegWithOrientation(400, 300, 6), 256);
  ASSERT_TRUE(out.has_value());
  Decoded d = decode(*out);
  // The fit is computed on the turned size: 400x300 becomes 300x400, and 300 * 256 / 400 is 192.
  // Fitting before the turn and scaling to a 256 width would give another shape.
  EXPECT_EQ(d.width, 192);
  EXPECT_EQ(d.height, 256);
  // Orientation also holds when the JPEG is decoded at 1/8 scale.
  auto small = render(jpegWithOrientation(2048, 1024, 8), 64);
  ASSERT_TRUE(small.has_value());
  Decoded s = decode(*small);
  // 2048x1024 turns into 1024x2048, which fits a box of 64 as 32x64.
  EXPECT_EQ(s.width, 32);
  EXPECT_EQ(s.height, 64);
  // Orientation 8: the stored top-right (green) quadrant comes to the top-left.
  EXPECT_TRUE(near(s.at(8, 16), kTR));
  EXPECT_TRUE(near(s.at(24, 48), kBL));
}

// Transparent areas come out black, opaque ones keep their colour.
TEST_F(PreviewTest, TransparencyBecomesBlack) {
  // JPEG is missing from the list because it has no alpha channel.
  for (const std::string fmt : {"png", "webp", "gif", "bmp", "tiff"}) {
    SCOPED_TRACE(fmt);
    auto out = render(encode(halfTransparent(64, 32), fmt), 256);
    ASSERT_TRUE(out.has_value()) << previewFailureName(out.error());
    Decoded d = decode(*out);
    ASSERT_EQ(d.width, 64);
    // x = 12 lies in the transparent left half and x = 52 in the opaque right half, both well away
    // from the border at 32.
    EXPECT_TRUE(near(d.at(12, 16), {0, 0, 0})) << d.at(12, 16)[0];
    EXPECT_TRUE(near(d.at(52, 16), {255, 0, 0}));
  }
  // Also when scaled down.
  auto out = render(encode(halfTransparent(600, 300), "png"), 100);
  ASSERT_TRUE(out.has_value());
  Decoded d = decode(*out);
  EXPECT_EQ(d.width, 100);
  EXPECT_EQ(d.height, 50);
  // Scaling mixes neighbouring pixels at the border, now at x = 50, so the samples stay clear of
  // it.
  EXPECT_TRUE(near(d.at(20, 25), {0, 0, 0}));
  EXPECT_TRUE(near(d.at(80, 25), {255, 0, 0}));
}

TEST_F(PreviewTest, FromFileAndDescriptor) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("kivo-imaging-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "pic.jpg";
  Bytes jpeg = encode(quadrants(800, 400), "jpeg");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());

  auto fromPath = RenderPreview(ImageInput::file(path), 200);
  ASSERT_TRUE(fromPath.has_value()) << previewFailureName(fromPath.error());

  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  auto fromFd = RenderPreview(ImageInput::descriptor(fd), 200);
  ASSERT_TRUE(fromFd.has_value()) << previewFailureName(fromFd.error());
  // Path and descriptor must give identical bytes, so the kind of source has no influence on the
  // result.
  EXPECT_EQ(*fromFd, *fromPath);
  // The same descriptor serves a second reader, whatever its file position.
  ASSERT_GT(::lseek(fd, 100, SEEK_SET), 0);
  // A second render on the same descriptor also shows that the first one did not close it; closing
  // stays with the caller.
  auto again = RenderPreview(ImageInput::descriptor(fd), 200);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *fromPath);
  ::close(fd);

  auto missing = RenderPreview(ImageInput::file(dir / "missing.jpg"), 200);
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened is reported apart from one whose content cannot be decoded, and
  // the S3 tests rely on that difference for their status codes.
  EXPECT_EQ(missing.error(), PreviewFailure::Open);
  std::filesystem::remove_all(dir);
}

TEST_F(PreviewTest, UndecodableData) {
  const std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>";
  const std::string pdf = "%PDF-1.4\n";
  // The length is given explicitly. The bytes begin like a JPEG but end before any frame, so
  // recognising the format is not enough to succeed.
  const std::string jpegHeaderOnly("\xFF\xD8\xFF\xE0", 4);
  // The list runs from unsupported formats through bare signatures to no data at all. In each case
  // the source itself was readable, so the failure is Decode and not Open.
  for (const std::string& s : {heic, svg, pdf, jpegHeaderOnly, std::string("BM"), std::string()}) {
    Bytes b(s.begin(), s.end());
    auto out = render(b, 256);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), PreviewFailure::Decode) << previewFailureName(out.error());
  }
}

}  // namespace
}  // namespace kivo::imaging

namespace kivo::imaging {
namespace {

using namespace testing;

// Request threads render at the same time and end afterwards (their libvips
// per-thread state is released at exit).
TEST(PreviewThreads, ConcurrentRenders) {
  // There is no fixture here, so the test initialises by itself. When it runs in one process with
  // the suites above, this is a repeated call and must succeed as well.
  ASSERT_TRUE(init().has_value());
  Bytes jpeg = jpegWithOrientation(320, 240, 6);
  Bytes png = encode(halfTransparent(300, 200), "png");
  // The reference is rendered before the threads start, so concurrent results are compared with
  // one made alone.
  auto want = RenderPreview(ImageInput::memory(span(jpeg)), 100);
  ASSERT_TRUE(want.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    // The lambda captures by reference. That holds because the threads are joined before the
    // buffers, the reference and the counter go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto a = RenderPreview(ImageInput::memory(span(jpeg)), 100);
        auto b = RenderPreview(ImageInput::memory(span(png)), 100);
        // JPEG results must match the reference byte for byte; for the PNG it is enough that
        // rendering succeeds.
        if (!a || *a != *want || !b) failures++;
      }
    });
  }
  // The counter is read after the joins, when no thread can still add to it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kivo::imaging

namespace kivo::imaging {
namespace {

using namespace testing;

// Pixel layouts other than 8-bit RGB: grey, grey with alpha, 16-bit, CMYK.
TEST(PreviewLayouts, ConvertedToDisplayable) {
  ASSERT_TRUE(init().has_value());
  struct Case {
    const char* name;
    // Returns a new image that the caller must release, or null on failure. The input still
    // belongs to the caller.
    std::function<VipsImage*(VipsImage*)> make;  // from an 8-bit sRGB quadrant picture
    const char* format;
    bool grey;
  };
  // Hands the lambda back unchanged; it becomes a std::function when the Case is initialised.
  auto op = [](auto fn) { return fn; };
  const Case cases[] = {
      {"grey png", op([](VipsImage* in) {
         VipsImage* o = nullptr;
         vips_colourspace(in, &o, VIPS_INTERPRETATION_B_W, nullptr);
         return o;
       }), "png", true},
      {"grey+alpha png", op([](VipsImage* in) {
         VipsImage *g = nullptr, *o = nullptr;
         vips_colourspace(in, &g, VIPS_INTERPRETATION_B_W, nullptr);
         // Adds a constant fourth-channel equivalent for grey: a second band of 255, which is
         // fully opaque at 8 bits.
         vips_bandjoin_const1(g, &o, 255.0, nullptr);
         // The joined image holds its own reference to its source, so the intermediate one can be
         // released here.
         g_object_unref(g);
         return o;
       }), "png", true},
      {"16-bit rgb png", op([](VipsImage* in) {
         VipsImage* o = nullptr;
         vips_colourspace(in, &o, VIPS_INTERPRETATION_RGB16, nullptr);
         return o;
       }), "png", false},
      {"16-bit rgba png", op([](VipsImage* in) {
         VipsImage *c = nullptr, *o = nullptr;
         vips_colourspace(in, &c, VIPS_INTERPRETATION_RGB16, nullptr);
         // Opaque is 65535 at 16 bits; 255 would be almost transparent.
         vips_bandjoin_const1(c, &o, 65535.0, nullptr);
         g_object_unref(c);
         return o;
       }), "png", false},
      {"16-bit tiff", op([](VipsImage* in) {
         VipsImage* o = nullptr;
         vips_colourspace(in, &o, VIPS_INTERPRETATION_RGB16, nullptr);
         return o;
       }), "tiff", false},
      {"cmyk jpeg", op([](VipsImage* in) {
         VipsImage* o = nullptr;
         vips_colourspace(in, &o, VIPS_INTERPRETATION_CMYK, nullptr);
         return o;
       }), "jpeg", false},
  };
  Pixels px = quadrants(64, 48);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pixels are copied, so px stays untouched and serves every case.
    VipsImage* base = vips_image_new_from_memory_copy(px.data.data(), px.data.size(), 64, 48, 3, VIPS_FORMAT_UCHAR);
    // Raw memory says nothing about its colours. The sRGB mark tells vips_colourspace what it
    // converts from.
    base->Type = VIPS_INTERPRETATION_sRGB;
    VipsImage* img = c.make(base);
    g_object_unref(base);
    ASSERT_NE(img, nullptr) << vips_error_buffer();
    void* buf = nullptr;
    std::size_t len = 0;
    // Anything other than png and tiff is saved as JPEG. The trailing nullptr ends libvips' list
    // of optional arguments and cannot be dropped.
    int r = std::string(c.format) == "png"    ? vips_pngsave_buffer(img, &buf, &len, nullptr)
            : std::string(c.format) == "tiff" ? vips_tiffsave_buffer(img, &buf, &len, nullptr)
                                              : vips_jpegsave_buffer(img, &buf, &len, nullptr);
    g_object_unref(img);
    ASSERT_EQ(r, 0) << vips_error_buffer();
    // The encoded buffer was allocated by libvips, so it is copied first and then released with
    // g_free, not with free or delete.
    Bytes b(static_cast<unsigned char*>(buf), static_cast<unsigned char*>(buf) + len);
    g_free(buf);
    auto out = RenderPreview(ImageInput::memory(span(b)), 32);
    ASSERT_TRUE(out.has_value()) << previewFailureName(out.error());
    Decoded d = decode(*out);
    EXPECT_EQ(d.width, 32);
    EXPECT_EQ(d.height, 24);
    // A grey source gives a one-band JPEG, and an alpha channel does not add a band.
    EXPECT_EQ(d.bands, c.grey ? 1 : 3);
    if (!c.grey) {
      // The tolerance is set explicitly to 60, since a trip through CMYK and lossy compression
      // shifts colours noticeably.
      EXPECT_TRUE(near(d.at(8, 6), kTL, 60)) << d.at(8, 6)[0] << "," << d.at(8, 6)[1] << "," << d.at(8, 6)[2];
      EXPECT_TRUE(near(d.at(24, 18), kBR, 60));
    }
  }
}

}  // namespace
}  // namespace kivo::imaging
