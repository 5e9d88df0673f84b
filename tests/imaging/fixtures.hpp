// Small test pictures made on the fly: patterned pixels encoded by libvips in every
// format the node reads (BMP and TIFF written by hand), EXIF blocks built with libexif
// and spliced into JPEG files, and deliberately broken files.
#pragma once

#include <libexif/exif-data.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <vips/vips.h>

namespace kivo::imaging::testing {

using Bytes = std::vector<unsigned char>;
using RGB = std::array<int, 3>;

inline std::span<const unsigned char> span(const Bytes& b) { return {b.data(), b.size()}; }

// Pixels in memory, 8-bit, 3 (RGB) or 4 (RGBA) channels, row-major.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<unsigned char> data;
  unsigned char* at(int x, int y) { return &data[(static_cast<std::size_t>(y) * width + x) * channels]; }
};

// Four solid quadrants: top-left red, top-right green, bottom-left blue,
// bottom-right white.
inline constexpr RGB kTL{255, 0, 0}, kTR{0, 255, 0}, kBL{0, 0, 255}, kBR{255, 255, 255};
Pixels quadrants(int w, int h);
// Left half fully transparent white, right half opaque red.
Pixels halfTransparent(int w, int h);

// Encodes with libvips: "jpeg", "jpeg-progressive", "png", "gif", "tiff", "webp"; "bmp" by hand.
Bytes encode(const Pixels& px, const std::string& format);

// A 24-bit (or 32-bit with alpha) uncompressed BMP.
Bytes writeBmp(const Pixels& px);

// Builds EXIF blocks ("Exif\0\0" + TIFF structure) tag by tag.
class ExifBuilder {
 public:
  ExifBuilder();
  ~ExifBuilder();
  ExifBuilder(const ExifBuilder&) = delete;
  ExifBuilder& operator=(const ExifBuilder&) = delete;

  ExifBuilder& ascii(ExifIfd ifd, int tag, const std::string& text);  // NUL added
  ExifBuilder& undefined(ExifIfd ifd, int tag, const std::string& bytes);
  ExifBuilder& shorts(ExifIfd ifd, int tag, std::vector<std::uint16_t> v);
  ExifBuilder& longs(ExifIfd ifd, int tag, std::vector<std::uint32_t> v);
  ExifBuilder& rationals(ExifIfd ifd, int tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> v);
  ExifBuilder& srationals(ExifIfd ifd, int tag, std::vector<std::pair<std::int32_t, std::int32_t>> v);
  // A tag with zero components.
  ExifBuilder& empty(ExifIfd ifd, int tag, ExifFormat format);
  Bytes block() const;

 private:
  ExifEntry* add(ExifIfd ifd, int tag, ExifFormat f, unsigned components);
  ExifData* d_;
};

// Inserts an APP1 segment holding the EXIF block right after the JPEG's SOI marker.
Bytes withExif(const Bytes& jpeg, const Bytes& exifBlock);

// A JPEG of the quadrant pattern whose EXIF says the given orientation.
Bytes jpegWithOrientation(int w, int h, int orientation);

// A PNG whose header declares w x h but whose data is tiny (valid CRCs).
Bytes pngDeclaring(std::uint32_t w, std::uint32_t h);

// An EXIF block whose IFD0 points back to itself as next IFD and as EXIF sub-IFD.
Bytes loopingExifBlock();

// A little-endian uncompressed RGB TIFF with Make, Model and Orientation in IFD0.
Bytes writeTiffWithTags(const Pixels& px, const std::string& make, const std::string& model,
                        std::uint16_t orientation);

// A decoded JPEG (or any format libvips reads) for checking a preview.
struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<unsigned char> data;  // 8-bit, row-major
  RGB at(int x, int y) const;
};
Decoded decode(const std::string& bytes);

// Each colour channel within tol of the expected one.
bool near(const RGB& a, const RGB& b, int tol = 40);

}  // namespace kivo::imaging::testing
