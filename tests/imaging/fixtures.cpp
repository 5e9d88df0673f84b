/*
 * Makes test pictures in memory and reads results back for comparison. Pixel patterns go through
 * encode, which hands them to libvips or to the BMP writer; EXIF blocks are collected by
 * ExifBuilder or written byte by byte, then spliced into a JPEG by withExif. The handwritten
 * formats append to a byte vector through the put helpers, so every offset stored in them must
 * agree with the order of the later writes. decode and near close the loop by turning encoded
 * bytes into pixels and comparing colours with a tolerance. The libvips paths need that library
 * initialised first and throw std::runtime_error when it fails.
 */
#include "imaging/fixtures.hpp"

#include <libexif/exif-mem.h>
#include <libexif/exif-utils.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kivo::imaging::testing {

namespace {

// Low byte first, as BMP and the "II" form of TIFF need: 0x8769 is stored as 69 87.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// PNG stores its lengths, sizes and checksums high byte first.
void put32be(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back((v >> (8 * i)) & 0xFF);
}

// The pixels are copied, so the image doesn't depend on px afterwards. The caller owns the
// returned reference and must unref it.
VipsImage* toVips(const Pixels& px) {
  VipsImage* img = vips_image_new_from_memory_copy(px.data.data(), px.data.size(), px.width, px.height,
                                                   px.channels, VIPS_FORMAT_UCHAR);
  if (!img) throw std::runtime_error("vips image from memory failed");
  // Raw memory says nothing about colour, so the savers are told here that the bands are sRGB.
  img->Type = VIPS_INTERPRETATION_sRGB;
  return img;
}

}  // namespace

Pixels quadrants(int w, int h) {
  Pixels px{w, h, 3, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Integer halves give the odd row and column to the bottom and right: at 5 x 3, only row 0
      // is top and columns 0 and 1 are left.
      const RGB& c = y < h / 2 ? (x < w / 2 ? kTL : kTR) : (x < w / 2 ? kBL : kBR);
      unsigned char* p = px.at(x, y);
      for (int i = 0; i < 3; ++i) p[i] = static_cast<unsigned char>(c[i]);
    }
  return px;
}

Pixels halfTransparent(int w, int h) {
  Pixels px{w, h, 4, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = px.at(x, y);
      if (x < w / 2) {
        p[0] = p[1] = p[2] = 255;
        p[3] = 0;
      } else {
        p[0] = 255;
        p[1] = p[2] = 0;
        p[3] = 255;
      }
    }
  return px;
}

Bytes encode(const Pixels& px, const std::string& format) {
  if (format == "bmp") return writeBmp(px);
  VipsImage* img = toVips(px);
  void* buf = nullptr;
  std::size_t len = 0;
  // Stays -1 when no branch below knows the format, so an unknown name ends in the same exception
  // as a failed save.
  int r = -1;
  // Full-resolution chroma keeps the colours of neighbouring quadrants from bleeding into each
  // other at the edges.
  if (format == "jpeg") r = vips_jpegsave_buffer(img, &buf, &len, "Q", 95, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
  else if (format == "jpeg-progressive") r = vips_jpegsave_buffer(img, &buf, &len, "Q", 95, "interlace", TRUE, nullptr);
  else if (format == "png") r = vips_pngsave_buffer(img, &buf, &len, nullptr);
  else if (format == "gif") r = vips_gifsave_buffer(img, &buf, &len, nullptr);
  else if (format == "tiff") r = vips_tiffsave_buffer(img, &buf, &len, nullptr);
  else if (format == "webp") r = vips_webpsave_buffer(img, &buf, &len, "lossless", TRUE, nullptr);
  // Released before the result is checked, so the throw below doesn't leak the image.
  g_object_unref(img);
  if (r != 0) throw std::runtime_error("encode " + format + ": " + vips_error_buffer());
  Bytes out(static_cast<unsigned char*>(buf), static_cast<unsigned char*>(buf) + len);
  g_free(buf);
  return out;
}

Bytes writeBmp(const Pixels& px) {
  const int bpp = px.channels * 8;
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes are 15, and (15 + 3) & ~3
  // gives 16.
  const std::uint32_t stride = ((px.width * px.channels) + 3) & ~3u;
  const std::uint32_t imageSize = stride * px.height;
  Bytes b;
  b.push_back('B');
  b.push_back('M');
  put32(b, 14 + 40 + imageSize);
  put32(b, 0);
  // Pixel data starts at byte 54, right after the 14-byte file header and the 40-byte info header.
  put32(b, 14 + 40);
  put32(b, 40);
  put32(b, px.width);
  put32(b, px.height);  // bottom-up
  put16(b, 1);
  put16(b, bpp);
  put32(b, 0);  // BI_RGB
  put32(b, imageSize);
  put32(b, 2835);
  put32(b, 2835);
  put32(b, 0);
  put32(b, 0);
  // Pixels::at is not const, so the rows are read from a copy.
  Pixels copy = px;
  // A positive height means the bottom row is stored first, hence the descending loop. Each pixel
  // is written blue, green, red.
  for (int y = px.height - 1; y >= 0; --y) {
    std::size_t row = b.size();
    for (int x = 0; x < px.width; ++x) {
      unsigned char* p = copy.at(x, y);
      b.push_back(p[2]);
      b.push_back(p[1]);
      b.push_back(p[0]);
      if (px.channels == 4) b.push_back(p[3]);
    }
    while (b.size() - row < stride) b.push_back(0);
  }
  return b;
}

// Clearing the two options asks libexif not to correct content to the specification and not to
// skip tags it doesn't know, so tests can hold unusual entries. The byte order must stay Intel
// because the setters below write their values in that order themselves.
ExifBuilder::ExifBuilder() : d_(exif_data_new()) {
  exif_data_unset_option(d_, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(d_, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_set_byte_order(d_, EXIF_BYTE_ORDER_INTEL);
}

ExifBuilder::~ExifBuilder() { exif_data_unref(d_); }

// Builds the entry by hand so that format and count are the caller's choice, even where they don't
// suit the tag. The size follows from both: 3 SHORT components take 2 * 3 = 6 bytes, and 0
// components leave data null. The data comes from the entry's own ExifMem, which is also used to
// free it.
ExifEntry* ExifBuilder::add(ExifIfd ifd, int tag, ExifFormat f, unsigned components) {
  ExifMem* mem = exif_mem_new_default();
  ExifEntry* e = exif_entry_new_mem(mem);
  e->tag = static_cast<ExifTag>(tag);
  e->format = f;
  e->components = components;
  e->size = exif_format_get_size(f) * components;
  e->data = e->size ? static_cast<unsigned char*>(exif_mem_alloc(mem, e->size)) : nullptr;
  exif_content_add_entry(d_->ifd[ifd], e);
  // The IFD took its own reference when the entry was added; that one keeps e usable after the
  // local reference is dropped.
  exif_entry_unref(e);
  exif_mem_unref(mem);
  return e;
}

ExifBuilder& ExifBuilder::ascii(ExifIfd ifd, int tag, const std::string& text) {
  // The count includes the closing NUL, so "Canon" has 6 components.
  ExifEntry* e = add(ifd, tag, EXIF_FORMAT_ASCII, static_cast<unsigned>(text.size() + 1));
  std::memcpy(e->data, text.c_str(), text.size() + 1);
  return *this;
}

ExifBuilder& ExifBuilder::undefined(ExifIfd ifd, int tag, const std::string& bytes) {
  ExifEntry* e = add(ifd, tag, EXIF_FORMAT_UNDEFINED, static_cast<unsigned>(bytes.size()));
  std::memcpy(e->data, bytes.data(), bytes.size());
  return *this;
}

ExifBuilder& ExifBuilder::shorts(ExifIfd ifd, int tag, std::vector<std::uint16_t> v) {
  ExifEntry* e = add(ifd, tag, EXIF_FORMAT_SHORT, static_cast<unsigned>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) exif_set_short(e->data + 2 * i, EXIF_BYTE_ORDER_INTEL, v[i]);
  return *this;
}

ExifBuilder& ExifBuilder::longs(ExifIfd ifd, int tag, std::vector<std::uint32_t> v) {
  ExifEntry* e = add(ifd, tag, EXIF_FORMAT_LONG, static_cast<unsigned>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) exif_set_long(e->data + 4 * i, EXIF_BYTE_ORDER_INTEL, v[i]);
  return *this;
}

ExifBuilder& ExifBuilder::rationals(ExifIfd ifd, int tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> v) {
  ExifEntry* e = add(ifd, tag, EXIF_FORMAT_RATIONAL, static_cast<unsigned>(v.size()));
  // Each value is 8 bytes, numerator then denominator, so the second one starts at byte 8. The
  // pair is stored unreduced, and a zero denominator is kept as given.
  for (std::size_t i = 0; i < v.size(); ++i)
    exif_set_rational(e->data + 8 * i, EXIF_BYTE_ORDER_INTEL, ExifRational{v[i].first, v[i].second});
  return *this;
}

ExifBuilder& ExifBuilder::srationals(ExifIfd ifd, int tag, std::vector<std::pair<std::int32_t, std::int32_t>> v) {
  ExifEntry* e = add(ifd, tag, EXIF_FORMAT_SRATIONAL, static_cast<unsigned>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i)
    exif_set_srational(e->data + 8 * i, EXIF_BYTE_ORDER_INTEL, ExifSRational{v[i].first, v[i].second});
  return *this;
}

ExifBuilder& ExifBuilder::empty(ExifIfd ifd, int tag, ExifFormat format) {
  add(ifd, tag, format, 0);
  return *this;
}

Bytes ExifBuilder::block() const {
  unsigned char* buf = nullptr;
  unsigned int size = 0;
  exif_data_save_data(d_, &buf, &size);
  if (!buf) throw std::runtime_error("exif save failed");
  Bytes out(buf, buf + size);
  // libexif's default allocator is the malloc family, so the buffer goes back through free, not
  // delete or g_free.
  std::free(buf);
  return out;
}

// The JPEG must begin with its 2-byte SOI marker; the segment goes between that and the rest.
Bytes withExif(const Bytes& jpeg, const Bytes& exifBlock) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.push_back(0xFF);
  out.push_back(0xE1);
  // The segment length counts its own two bytes but not the marker: a 300-byte block gives 302,
  // stored as 01 2E. It has to fit 16 bits, so a block can have at most 65533 bytes.
  const std::size_t len = exifBlock.size() + 2;
  out.push_back(static_cast<unsigned char>(len >> 8));
  out.push_back(static_cast<unsigned char>(len & 0xFF));
  out.insert(out.end(), exifBlock.begin(), exifBlock.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Only the tag changes; the pixels stay w x h with red at the top left, whatever the orientation.
Bytes jpegWithOrientation(int w, int h, int orientation) {
  ExifBuilder b;
  b.shorts(EXIF_IFD_0, EXIF_TAG_ORIENTATION, {static_cast<std::uint16_t>(orientation)});
  return withExif(encode(quadrants(w, h), "jpeg"), b.block());
}

Bytes pngDeclaring(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) {
    put32be(b, static_cast<std::uint32_t>(data.size()));
    // Taken after the length field, because a PNG checksum covers the chunk type and data but not
    // the length.
    const std::size_t start = b.size();
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    put32be(b, static_cast<std::uint32_t>(crc32(0, b.data() + start, static_cast<uInt>(b.size() - start))));
  };
  Bytes ihdr;
  put32be(ihdr, w);
  put32be(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  // 1000 bytes are far short of what a large header asks for: 100000 x 100000 RGB needs about 30
  // GB of rows.
  Bytes raw(1000, 0);
  // clen goes in as the worst-case capacity and comes back as the real compressed size, to which
  // the buffer is then cut.
  uLongf clen = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(clen);
  compress(z.data(), &clen, raw.data(), static_cast<uLong>(raw.size()));
  z.resize(clen);
  chunk("IDAT", z);
  chunk("IEND", {});
  return b;
}

// TIFF offsets count from the "II" at index 6 of the vector, so offset 8 is index 14. The IFD
// takes 2 + 3 * 12 + 4 = 42 bytes from there and ends at offset 50, exactly where the Make text is
// placed.
Bytes loopingExifBlock() {
  Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0};
  put32(b, 8);  // IFD0 at TIFF offset 8
  put16(b, 3);
  // Make, ASCII "Canon\0" stored at TIFF offset 50.
  put16(b, 0x010F);
  put16(b, 2);
  // Six bytes don't fit the 4-byte value field, so the field after this count holds an offset.
  put32(b, 6);
  put32(b, 50);
  // ExifIfdPointer back to IFD0.
  put16(b, 0x8769);
  put16(b, 4);
  put32(b, 1);
  put32(b, 8);
  // GPSInfoIfdPointer back to IFD0 too.
  put16(b, 0x8825);
  put16(b, 4);
  put32(b, 1);
  put32(b, 8);
  put32(b, 8);  // next IFD: IFD0 again
  while (b.size() < 6 + 50) b.push_back(0);
  const char make[] = "Canon";
  b.insert(b.end(), make, make + 6);
  return b;
}

Bytes writeTiffWithTags(const Pixels& px, const std::string& make, const std::string& model,
                        std::uint16_t orientation) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  const std::uint16_t n = 13;
  // The 8-byte header is followed by the IFD: a count, 13 entries of 12 bytes and the next-IFD
  // offset, 162 bytes in all, so data starts at 170. A new tag needs n raised with it, or every
  // stored offset is wrong.
  const std::uint32_t ifdAt = 8, dataAt = ifdAt + 2 + n * 12 + 4;
  Bytes data;
  // Returns the file offset the bytes will have, though they are written only after the IFD.
  // Padding to an even size keeps the next offset even: "Make" with its NUL is 5 bytes and takes
  // 6.
  auto addData = [&](const Bytes& d) {
    const std::uint32_t at = dataAt + static_cast<std::uint32_t>(data.size());
    data.insert(data.end(), d.begin(), d.end());
    if (data.size() % 2) data.push_back(0);
    return at;
  };
  Bytes bps;
  for (int i = 0; i < 3; ++i) put16(bps, 8);
  const std::uint32_t bpsAt = addData(bps);
  Bytes m(make.begin(), make.end());
  m.push_back(0);
  const std::uint32_t makeAt = addData(m);
  Bytes mo(model.begin(), model.end());
  mo.push_back(0);
  const std::uint32_t modelAt = addData(mo);
  // Valid only once all addData calls are done, since the pixels follow the collected data
  // directly.
  const std::uint32_t pixAt = dataAt + static_cast<std::uint32_t>(data.size());
  const std::uint32_t pixLen = static_cast<std::uint32_t>(px.width * px.height * 3);
  // TIFF wants entries in ascending tag order.
  const Entry entries[n] = {
      {256, 4, 1, static_cast<std::uint32_t>(px.width)},
      {257, 4, 1, static_cast<std::uint32_t>(px.height)},
      {258, 3, 3, bpsAt},
      {259, 3, 1, 1},
      {262, 3, 1, 2},
      {271, 2, static_cast<std::uint32_t>(m.size()), makeAt},
      {272, 2, static_cast<std::uint32_t>(mo.size()), modelAt},
      {273, 4, 1, pixAt},
      {274, 3, 1, orientation},
      {277, 3, 1, 3},
      {278, 4, 1, static_cast<std::uint32_t>(px.height)},
      {279, 4, 1, pixLen},
      {284, 3, 1, 1},
  };
  Bytes b = {'I', 'I', 0x2A, 0};
  put32(b, ifdAt);
  put16(b, n);
  for (const Entry& e : entries) {
    put16(b, e.tag);
    put16(b, e.type);
    put32(b, e.count);
    put32(b, e.value);  // SHORT values sit in the low half (little-endian)
  }
  put32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      // Steps by the source's channel count but copies three bytes, so alpha is left out and the
      // length matches pixLen.
      const unsigned char* p = &px.data[(static_cast<std::size_t>(y) * px.width + x) * px.channels];
      b.insert(b.end(), p, p + 3);
    }
  return b;
}

RGB Decoded::at(int x, int y) const {
  const unsigned char* p = &data[(static_cast<std::size_t>(y) * width + x) * bands];
  // With one or two bands the first is grey and is repeated; from three up, bands after the third
  // are ignored.
  if (bands < 3) return {p[0], p[0], p[0]};
  return {p[0], p[1], p[2]};
}

// libvips reads the buffer in place and may decode only when pixels are asked for, so bytes must
// stay alive until the write to memory is done.
Decoded decode(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) throw std::runtime_error(std::string("decode failed: ") + vips_error_buffer());
  Decoded d;
  d.width = img->Xsize;
  d.height = img->Ysize;
  d.bands = img->Bands;
  std::size_t len = 0;
  void* mem = vips_image_write_to_memory(img, &len);
  g_object_unref(img);
  if (!mem) throw std::runtime_error("decode to memory failed");
  d.data.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + len);
  g_free(mem);
  return d;
}

bool near(const RGB& a, const RGB& b, int tol) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tol) return false;
  return true;
}

}  // namespace kivo::imaging::testing
