/*
 * Reads an image's pixel size, format and camera summary without decoding pixels, and renders them
 * as JSON. ImageInfoJSON drives two independent passes over the same input: ProbeHeader sniffs the
 * leading bytes and picks a header parser, while ReadExif sniffs again, cuts out the EXIF block
 * and hands it to ExifFromBlock. There libexif parses the block, extractExif pulls tags through
 * Tags, and the number helpers turn rationals into display text. Failures travel as a zeroed
 * HeaderInfo or nullopt, so a damaged picture still gets an answer with fewer fields.
 */
#include "imaging/image_info.hpp"

#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <numeric>

#include "core/text.hpp"
#include "imaging/internal.hpp"
#include "logging/log.hpp"

namespace kivo::imaging {

namespace {

// Header reads of the libvips loaders: only the header is parsed; pixels stay unread.
HeaderInfo probeVips(const ImageInput& input, Format f) {
  Error err;
  detail::SourcePtr src = detail::newSource(input, err);
  if (!src) return {};
  VipsImage* out = nullptr;
  // Starts as failure, so a format without a case below ends in the error branch instead of
  // reading a null image.
  int r = -1;
  switch (f) {
    case Format::Jpeg: r = vips_jpegload_source(src.get(), &out, nullptr); break;
    case Format::Png: r = vips_pngload_source(src.get(), &out, nullptr); break;
    case Format::Gif: r = vips_gifload_source(src.get(), &out, nullptr); break;
    case Format::Tiff: r = vips_tiffload_source(src.get(), &out, nullptr); break;
    case Format::Webp: r = vips_webpload_source(src.get(), &out, nullptr); break;
    default: break;
  }
  // Takes ownership of the image before the result is tested, so each return path releases it.
  detail::ImagePtr img(out);
  if (r != 0 || !img) {
    // takeVipsError also empties the libvips error buffer; without it this text would be prefixed
    // to the next failure's message.
    logging::debug("image header unreadable", {{"format", formatName(f)}, {"err", detail::takeVipsError()}});
    return {};
  }
  return {img->Xsize, img->Ysize, f};
}

// Returns a view into the caller's text, so the result must be copied before that text goes away.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

struct ExifDataFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifDataFree>;

// Reads tags of one parsed EXIF block the way the camera summary needs them.
class Tags {
 public:
  explicit Tags(ExifData* d) : d_(d), order_(exif_data_get_byte_order(d)) {}

  // A tag of the main picture: the EXIF sub-IFD wins over IFD0, as readers that merge
  // both directories into one table do. Tags holding no value count as absent.
  ExifEntry* main(ExifTag t) const {
    // The order of this list is the precedence: IFD0 is consulted when the sub-IFD has no usable
    // entry, which includes one that is present but malformed.
    for (ExifIfd ifd : {EXIF_IFD_EXIF, EXIF_IFD_0})
      if (ExifEntry* e = usable(exif_content_get_entry(d_->ifd[ifd], t))) return e;
    return nullptr;
  }
  ExifEntry* gps(int t) const {
    return usable(exif_content_get_entry(d_->ifd[EXIF_IFD_GPS], static_cast<ExifTag>(t)));
  }

  // exifString: "" when absent; ASCII text up to its NUL; otherwise the reader's
  // rendering without surrounding double quotes; trimmed of white space.
  std::string text(ExifTag t) const {
    ExifEntry* e = main(t);
    if (!e) return "";
    std::string s;
    // These formats are taken as raw bytes. The data need not end in a NUL, so strnlen stops at
    // the entry's size.
    if (e->format == EXIF_FORMAT_ASCII || e->format == EXIF_FORMAT_UNDEFINED || e->format == EXIF_FORMAT_BYTE) {
      const char* p = reinterpret_cast<const char*>(e->data);
      s.assign(p, strnlen(p, e->size));
    } else {
      char buf[1024] = {};
      exif_entry_get_value(e, buf, sizeof buf);
      s = buf;
      std::size_t a = s.find_first_not_of('"');
      std::size_t b = s.find_last_not_of('"');
      // Text made up of quotes alone has no first other character, and substr would throw on npos;
      // it becomes empty instead.
      s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    }
    // Tag bytes come from the file in whatever encoding was written, so they are made valid UTF-8
    // before they reach the JSON.
    return text::toValidUTF8(trimSpace(s));
  }

  // Integer formats: the first value.
  std::optional<std::int64_t> integer(ExifEntry* e) const {
    if (!e) return std::nullopt;
    // Multi-byte values are stored in the block's own byte order, hence order_. Rational and text
    // formats give nullopt rather than a converted number.
    switch (e->format) {
      case EXIF_FORMAT_BYTE: return e->data[0];
      case EXIF_FORMAT_SBYTE: return static_cast<signed char>(e->data[0]);
      case EXIF_FORMAT_SHORT: return exif_get_short(e->data, order_);
      case EXIF_FORMAT_SSHORT: return exif_get_sshort(e->data, order_);
      case EXIF_FORMAT_LONG: return exif_get_long(e->data, order_);
      case EXIF_FORMAT_SLONG: return exif_get_slong(e->data, order_);
      default: return std::nullopt;
    }
  }

  // Rational formats: value i as numerator and denominator.
  std::optional<std::pair<std::int64_t, std::int64_t>> rational(ExifEntry* e, unsigned i = 0) const {
    // Values lie 8 bytes apart, a 4-byte numerator then a 4-byte denominator, so value 2 starts at
    // byte 16. The index check keeps the read within the declared count.
    if (!e || i >= e->components) return std::nullopt;
    if (e->format == EXIF_FORMAT_RATIONAL) {
      ExifRational r = exif_get_rational(e->data + 8 * i, order_);
      return std::pair<std::int64_t, std::int64_t>(r.numerator, r.denominator);
    }
    if (e->format == EXIF_FORMAT_SRATIONAL) {
      ExifSRational r = exif_get_srational(e->data + 8 * i, order_);
      return std::pair<std::int64_t, std::int64_t>(r.numerator, r.denominator);
    }
    return std::nullopt;
  }

  // ratFloat: a rational's first value (not when its denominator is 0), or an
  // integer tag's first value.
  std::optional<double> number(ExifEntry* e) const {
    // 28/10 gives 2.8. A rational with denominator 0 ends here as nullopt and is not retried as an
    // integer.
    if (auto r = rational(e)) {
      if (r->second == 0) return std::nullopt;
      return static_cast<double>(r->first) / static_cast<double>(r->second);
    }
    if (auto v = integer(e)) return static_cast<double>(*v);
    return std::nullopt;
  }

 private:
  // Turns away entries whose data is missing or shorter than their declared count needs: three
  // rationals need 3 x 8 = 24 bytes, so an entry of 16 counts as absent. A format of unknown size
  // skips the length test.
  static ExifEntry* usable(ExifEntry* e) {
    if (!e || e->components == 0 || e->size == 0 || !e->data) return nullptr;
    const unsigned per = exif_format_get_size(e->format);
    if (per != 0 && e->size < per * e->components) return nullptr;
    return e;
  }

  // Borrowed: the ExifData must outlive this object. ExifFromBlock holds it until extractExif has
  // returned.
  ExifData* d_;
  ExifByteOrder order_;
};

std::optional<double> degrees(const Tags& t, ExifEntry* e) {
  if (!e || e->components < 3) return std::nullopt;
  double parts[3];
  for (unsigned i = 0; i < 3; ++i) {
    auto r = t.rational(e, i);
    if (!r || r->second == 0) return std::nullopt;
    parts[i] = static_cast<double>(r->first) / static_cast<double>(r->second);
  }
  return parts[0] + parts[1] / 60 + parts[2] / 3600;
}

// The hemisphere letter up to its NUL or the end of the data. An entry in another format gives
// nullopt, which makes position drop the coordinates.
std::optional<std::string> asciiRef(ExifEntry* e) {
  if (!e || e->format != EXIF_FORMAT_ASCII) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(e->data);
  return std::string(p, strnlen(p, e->size));
}

// The position, when all four GPS tags are present and well-formed.
std::optional<GpsInfo> position(const Tags& t) {
  auto lat = degrees(t, t.gps(EXIF_TAG_GPS_LATITUDE));
  auto lon = degrees(t, t.gps(EXIF_TAG_GPS_LONGITUDE));
  auto ns = asciiRef(t.gps(EXIF_TAG_GPS_LATITUDE_REF));
  auto ew = asciiRef(t.gps(EXIF_TAG_GPS_LONGITUDE_REF));
  if (!lat || !lon || !ns || !ew) return std::nullopt;
  GpsInfo g{*lat, *lon};
  // Angles are stored unsigned and the reference letter carries the sign: 33.5 with "S" becomes
  // -33.5. Letters other than "S" and "W" leave the value positive.
  if (*ns == "S") g.lat = -g.lat;
  if (*ew == "W") g.lon = -g.lon;
  return g;
}

// Fills the summary tag by tag. An absent tag leaves its field at the empty or zero default, which
// is what the final test and ExifJSON read as "not set".
std::optional<ExifInfo> extractExif(ExifData* d) {
  Tags t(d);
  ExifInfo info;
  info.date_taken = t.text(EXIF_TAG_DATE_TIME_ORIGINAL);
  // The outer trim removes the joining space when make or model is missing. The view points into a
  // temporary string, so the copy has to be made within this same expression.
  info.camera = std::string(trimSpace(t.text(EXIF_TAG_MAKE) + " " + t.text(EXIF_TAG_MODEL)));
  info.lens = t.text(EXIF_TAG_LENS_MODEL);
  if (auto f = t.number(t.main(EXIF_TAG_FNUMBER)); f && *f > 0) info.aperture = "f/" + formatShortestFixed(*f);
  // Passes numerator and denominator on undivided, because exposureText needs both to build a
  // "1/N" form.
  if (auto r = t.rational(t.main(EXIF_TAG_EXPOSURE_TIME))) info.exposure = exposureText(r->first, r->second);
  if (auto iso = t.integer(t.main(EXIF_TAG_ISO_SPEED_RATINGS))) info.iso = *iso;
  if (auto f = t.number(t.main(EXIF_TAG_FOCAL_LENGTH)); f && *f > 0)
    info.focal_length = formatShortestFixed(*f) + " \xD0\xBC\xD0\xBC";  // " мм"
  if (auto o = t.integer(t.main(EXIF_TAG_ORIENTATION))) info.orientation = *o;
  info.gps = position(t);
  // A block that parsed but set none of the fields is reported like no block, so ImageInfoJSON
  // leaves out "exif" instead of adding an empty object.
  const bool any = !info.date_taken.empty() || !info.camera.empty() || !info.lens.empty() ||
                   !info.aperture.empty() || !info.exposure.empty() || !info.focal_length.empty() ||
                   info.iso != 0 || info.orientation != 0 || info.gps.has_value();
  if (!any) return std::nullopt;
  return info;
}

// The EXIF segment of a JPEG file, read only as far as the segment reaches.
std::optional<std::vector<unsigned char>> jpegExifBlock(const ImageInput& input) {
  std::unique_ptr<ExifLoader, void (*)(ExifLoader*)> loader(exif_loader_new(), exif_loader_unref);
  if (!loader) return std::nullopt;
  std::vector<unsigned char> chunk;
  constexpr std::size_t step = 64 * 1024;
  std::uint64_t offset = 0;
  if (input.kind() == ImageInput::Kind::Memory) {
    auto b = input.bytes();
    // Feeds the loader 64 KiB at a time until it returns 0, meaning it wants no more. The bytes
    // are copied into chunk because exif_loader_write takes a non-const pointer.
    while (offset < b.size()) {
      const auto n = static_cast<unsigned>(std::min<std::uint64_t>(step, b.size() - offset));
      chunk.assign(b.begin() + static_cast<std::ptrdiff_t>(offset), b.begin() + static_cast<std::ptrdiff_t>(offset + n));
      offset += n;
      if (!exif_loader_write(loader.get(), chunk.data(), n)) break;
    }
  } else {
    // The loader stops asking once it has the segment or sees the image data, so
    // at most the header segments are read.
    auto all = detail::readPrefix(input, 256 * 1024);
    if (!all) return std::nullopt;
    // The prefix is capped at 256 KiB, so this makes at most four writes.
    for (std::size_t at = 0; at < all->size(); at += step) {
      const auto n = static_cast<unsigned>(std::min(step, all->size() - at));
      if (!exif_loader_write(loader.get(), all->data() + at, n)) break;
    }
  }
  const unsigned char* buf = nullptr;
  unsigned int size = 0;
  exif_loader_get_buf(loader.get(), &buf, &size);
  if (!buf || size == 0) return std::nullopt;
  // The buffer belongs to the loader, which is released on return, so the segment is copied out.
  return std::vector<unsigned char>(buf, buf + size);
}

}  // namespace

// The format is decided from the content, and the parser is chosen from that. 4096 bytes are read
// because the BMP branch parses its size from this same prefix, while probeVips opens its own
// source.
HeaderInfo ProbeHeader(const ImageInput& input) {
  if (!init()) return {};
  detail::touchThread();
  auto head = detail::readPrefix(input, 4096);
  if (!head) {
    logging::debug("image header unreadable", {{"err", head.error()}});
    return {};
  }
  const Format f = sniffFormat(*head);
  switch (f) {
    case Format::Unknown: return {};
    case Format::Bmp: {
      int w = 0, h = 0;
      if (!detail::bmpInfo(*head, w, h)) return {};
      return {w, h, f};
    }
    default: return probeVips(input, f);
  }
}

std::optional<ExifInfo> ExifFromBlock(std::span<const unsigned char> block) {
  // The size bound keeps the later cast to unsigned from cutting the length short.
  if (block.empty() || block.size() > 0xFFFFFFFFu) return std::nullopt;
  ExifPtr d(exif_data_new());
  if (!d) return std::nullopt;
  // Read the block as stored: no tags added, none dropped.
  exif_data_unset_option(d.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(d.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  // Loading reports no status: a block that cannot be parsed yields no tags, and extractExif then
  // returns nullopt. The options act during the load, so they must be changed before it.
  exif_data_load_data(d.get(), block.data(), static_cast<unsigned>(block.size()));
  return extractExif(d.get());
}

std::optional<ExifInfo> ReadExif(const ImageInput& input) {
  // The longest signature test looks at 12 bytes, so 16 are enough to choose the branch.
  auto head = detail::readPrefix(input, 16);
  if (!head) return std::nullopt;
  switch (sniffFormat(*head)) {
    case Format::Jpeg: {
      auto block = jpegExifBlock(input);
      if (!block) return std::nullopt;
      return ExifFromBlock(*block);
    }
    case Format::Tiff: {
      // A TIFF file is itself an EXIF block without the "Exif\0\0" prefix. The reader
      // addresses the first 64 KiB, where cameras keep IFD0 and its sub-directories.
      auto prefix = detail::readPrefix(input, 0xFFFE - 6);
      if (!prefix) return std::nullopt;
      // ExifFromBlock expects this six-byte prefix. With it, the block is at most 6 + 65528 =
      // 65534 bytes.
      std::vector<unsigned char> block = {'E', 'x', 'i', 'f', 0, 0};
      block.insert(block.end(), prefix->begin(), prefix->end());
      return ExifFromBlock(block);
    }
    default: return std::nullopt;
  }
}

boost::json::object ExifJSON(const ExifInfo& info) {
  boost::json::object o;
  if (!info.date_taken.empty()) o["date_taken"] = info.date_taken;
  if (!info.camera.empty()) o["camera"] = info.camera;
  if (!info.lens.empty()) o["lens"] = info.lens;
  if (!info.aperture.empty()) o["aperture"] = info.aperture;
  if (!info.exposure.empty()) o["exposure"] = info.exposure;
  if (info.iso != 0) o["iso"] = info.iso;
  if (!info.focal_length.empty()) o["focal_length"] = info.focal_length;
  // Presence is tested on the optional, not on the numbers, so a position of exactly 0, 0 is still
  // written.
  if (info.gps) {
    boost::json::object g;
    g["lat"] = info.gps->lat;
    g["lon"] = info.gps->lon;
    o["gps"] = std::move(g);
  }
  if (info.orientation != 0) o["orientation"] = info.orientation;
  return o;
}

// The size and content type are the caller's values and are not checked against the bytes. An
// unreadable header still produces all five members, with width and height 0 and an empty format.
boost::json::object ImageInfoJSON(const ImageInput& input, std::string_view contentType, std::int64_t size) {
  const HeaderInfo h = ProbeHeader(input);
  boost::json::object o;
  o["width"] = h.width;
  o["height"] = h.height;
  o["format"] = formatName(h.format);
  o["content_type"] = text::toValidUTF8(contentType);
  o["size"] = size;
  if (auto exif = ReadExif(input)) o["exif"] = ExifJSON(*exif);
  return o;
}

std::string formatShortestFixed(double v) {
  // Large enough for the longest fixed form of a double, which runs to over 300 characters near
  // either end of its range.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Prints the scientific form first and reads the decimal exponent back from it. 2.5 gives
// "2.5e+00", exponent 0, so the plain "2.5" is returned; 1000000 gives "1e+06", exponent 6, which
// is kept.
std::string formatShortestG(double v) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  const auto epos = s.find('e');
  if (epos == std::string_view::npos) return std::string(s);  // inf, nan
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  return formatShortestFixed(v);
}

std::string exposureText(std::int64_t n, std::int64_t d) {
  if (d == 0) return "";
  static constexpr const char* unit = " \xD1\x81";  // " с"
  // Exposures shorter than a second become "1/N"; others are printed as seconds, so 5/2 gives
  // "2.5". The zero test must come before the division, where n is the divisor.
  if (n < d) {
    if (n == 0) return "";  // a zero exposure has no reciprocal
    std::int64_t g = std::gcd(n, d);
    std::int64_t rn = n / g, rd = d / g;
    // The reciprocal d/n, as a whole number rounded half to even.
    const bool negative = (rn < 0) != (rd < 0);
    const std::int64_t a = rd < 0 ? -rd : rd, b = rn < 0 ? -rn : rn;
    std::int64_t q = a / b;
    const std::int64_t rem = a % b;
    // An exact half goes to the even neighbour: 2/5 has reciprocal 2.5 and gives "1/2", 2/7 has
    // 3.5 and gives "1/4". 10/1250 reduces to 1/125 and needs no rounding.
    if (2 * rem > b || (2 * rem == b && (q % 2) != 0)) ++q;
    return "1/" + std::to_string(negative ? -q : q) + unit;
  }
  return formatShortestG(static_cast<double>(n) / static_cast<double>(d)) + unit;
}

}  // namespace kivo::imaging
