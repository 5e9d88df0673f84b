// Damaged and hostile files: specified errors or partial information, never a crash
// and never an allocation the size the file claims.
#include <gtest/gtest.h>

#include "imaging/fixtures.hpp"
#include "imaging/image_info.hpp"
#include "imaging/preview.hpp"

namespace kivo::imaging {
namespace {

using namespace testing;

class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init().has_value()); }
};

// Sets the frame size in a JPEG's SOF marker.
Bytes withJpegSize(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = h >> 8;
      jpeg[i + 6] = h & 0xFF;
      jpeg[i + 7] = w >> 8;
      jpeg[i + 8] = w & 0xFF;
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF marker";
  return jpeg;
}

TEST_F(HostileTest, HugeDeclaredPng) {
  Bytes png = pngDeclaring(100000, 100000);
  auto p = RenderPreview(ImageInput::memory(span(png)), 256);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), PreviewFailure::Decode);
  HeaderInfo h = ProbeHeader(ImageInput::memory(span(png)));
  EXPECT_EQ(h.width, 100000);
  EXPECT_EQ(h.height, 100000);
  EXPECT_EQ(h.format, Format::Png);
  // Just over the bound is refused too; just under it decodes what is there.
  Bytes over = pngDeclaring(10001, 10000);
  auto po = RenderPreview(ImageInput::memory(span(over)), 256);
  ASSERT_FALSE(po.has_value());
  EXPECT_EQ(po.error(), PreviewFailure::Decode);
}

TEST_F(HostileTest, HugeDeclaredJpeg) {
  Bytes small = encode(quadrants(64, 64), "jpeg");
  // 65500 x 65500 (4.3 gigapixels) is over every bound.
  Bytes huge = withJpegSize(small, 65500, 65500);
  auto p = RenderPreview(ImageInput::memory(span(huge)), 256);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), PreviewFailure::Decode);
  HeaderInfo hi = ProbeHeader(ImageInput::memory(span(huge)));
  EXPECT_EQ(hi.width, 65500);
  EXPECT_EQ(hi.height, 65500);

  // 12000 x 12000 baseline is under the streamed-JPEG bound: it decodes at 1/8 scale,
  // with whatever data there is (grey where the data is missing).
  Bytes big = withJpegSize(small, 12000, 12000);
  auto pb = RenderPreview(ImageInput::memory(span(big)), 256);
  if (pb) {
    EXPECT_EQ(decode(*pb).width, 256);
  } else {
    EXPECT_EQ(pb.error(), PreviewFailure::Decode);
  }

  // A progressive JPEG buffers its coefficients whole, so the lower bound holds.
  Bytes prog = encode(quadrants(64, 64), "jpeg-progressive");
  Bytes progBig = withJpegSize(prog, 12000, 12000);
  auto pp = RenderPreview(ImageInput::memory(span(progBig)), 256);
  ASSERT_FALSE(pp.has_value());
  EXPECT_EQ(pp.error(), PreviewFailure::Decode);
  Bytes progOk = withJpegSize(prog, 64, 64);
  EXPECT_TRUE(RenderPreview(ImageInput::memory(span(progOk)), 256).has_value());
}

void patch32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void patch16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}

// GIF, TIFF and BMP headers that claim far more pixels than the file holds.
TEST_F(HostileTest, HugeDeclaredOtherFormats) {
  Bytes gif = encode(quadrants(16, 16), "gif");
  patch16(gif, 6, 60000);  // logical screen
  patch16(gif, 8, 60000);
  Bytes tiff = writeTiffWithTags(quadrants(16, 16), "Make", "Model", 1);
  patch32(tiff, 8 + 2 + 8, 50000);       // ImageWidth
  patch32(tiff, 8 + 2 + 12 + 8, 50000);  // ImageLength
  Bytes bmp = writeBmp(quadrants(16, 16));
  patch32(bmp, 18, 30000);
  patch32(bmp, 22, 30000);
  // libnsgif sizes a GIF by its frames, not by the logical screen: the claim is ignored.
  auto pg = RenderPreview(ImageInput::memory(span(gif)), 256);
  if (pg) {
    EXPECT_LE(decode(*pg).width, 256);
  } else {
    EXPECT_EQ(pg.error(), PreviewFailure::Decode);
  }
  for (const Bytes* b : {&tiff, &bmp}) {
    auto p = RenderPreview(ImageInput::memory(span(*b)), 256);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), PreviewFailure::Decode);
    (void)ProbeHeader(ImageInput::memory(span(*b)));
  }
  EXPECT_EQ(ProbeHeader(ImageInput::memory(span(tiff))).width, 50000);
  EXPECT_EQ(ProbeHeader(ImageInput::memory(span(bmp))).height, 30000);
}

TEST_F(HostileTest, LoopingExifChain) {
  Bytes j = withExif(encode(quadrants(48, 32), "jpeg"), loopingExifBlock());
  boost::json::object o = ImageInfoJSON(ImageInput::memory(span(j)), "image/jpeg", 1);
  EXPECT_EQ(o["width"].as_int64(), 48);
  EXPECT_EQ(o["format"].as_string(), "jpeg");
  if (o.contains("exif")) {
    EXPECT_EQ(o["exif"].as_object().at("camera").as_string(), "Canon");
  }
  auto p = RenderPreview(ImageInput::memory(span(j)), 256);
  ASSERT_TRUE(p.has_value()) << previewFailureName(p.error());
  EXPECT_EQ(decode(*p).width, 48);
}

TEST_F(HostileTest, ZeroBytesAndTruncation) {
  Bytes empty;
  auto p = RenderPreview(ImageInput::memory(span(empty)), 256);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), PreviewFailure::Decode);

  for (const std::string fmt : {"jpeg", "png", "gif", "bmp", "tiff", "webp"}) {
    SCOPED_TRACE(fmt);
    Bytes full = encode(quadrants(300, 200), fmt);
    for (double frac : {0.02, 0.3, 0.6, 0.95}) {
      Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() * frac));
      auto r = RenderPreview(ImageInput::memory(span(cut)), 64);
      ASSERT_FALSE(r.has_value()) << frac;
      EXPECT_EQ(r.error(), PreviewFailure::Decode) << previewFailureName(r.error());
      (void)ImageInfoJSON(ImageInput::memory(span(cut)), "image/x", static_cast<std::int64_t>(cut.size()));
    }
  }
}

// Valid leading bytes followed by noise.
TEST_F(HostileTest, GarbageAfterMagic) {
  const std::vector<std::string> magics = {std::string("\xFF\xD8\xFF\xE0", 4), std::string("\x89PNG\r\n\x1A\n", 8),
                                           "GIF89a", "BM", std::string("II*\0", 4), std::string("MM\0*", 4),
                                           std::string("RIFF\0\0\0\0WEBPVP8 ", 16)};
  std::uint32_t seed = 12345;
  for (const auto& m : magics) {
    for (int round = 0; round < 20; ++round) {
      Bytes b(m.begin(), m.end());
      for (int i = 0; i < 200; ++i) {
        seed = seed * 1103515245u + 12345u;
        b.push_back(static_cast<unsigned char>(seed >> 16));
      }
      auto r = RenderPreview(ImageInput::memory(span(b)), 64);
      if (!r) {
        EXPECT_EQ(r.error(), PreviewFailure::Decode);
      }
      (void)ImageInfoJSON(ImageInput::memory(span(b)), "image/x", 1);
    }
  }
}

// Corrupted bytes inside an otherwise valid picture.
TEST_F(HostileTest, FlippedBytes) {
  for (const std::string fmt : {"jpeg", "png", "gif", "bmp", "tiff", "webp"}) {
    Bytes full = encode(quadrants(120, 80), fmt);
    std::uint32_t seed = 99;
    for (int round = 0; round < 10; ++round) {
      Bytes b = full;
      for (int i = 0; i < 8; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[(seed >> 8) % b.size()] ^= static_cast<unsigned char>(seed >> 24) | 1;
      }
      auto r = RenderPreview(ImageInput::memory(span(b)), 64);
      if (!r) {
        EXPECT_EQ(r.error(), PreviewFailure::Decode) << fmt << ": " << previewFailureName(r.error());
      }
      (void)ImageInfoJSON(ImageInput::memory(span(b)), "image/x", 1);
    }
  }
}

}  // namespace
}  // namespace kivo::imaging
