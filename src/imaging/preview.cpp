#include "imaging/preview.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <semaphore>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "imaging/internal.hpp"
#include "logging/log.hpp"

namespace kivo::imaging {

using detail::ImagePtr;
using detail::SourcePtr;

std::string_view previewFailureName(PreviewFailure f) {
  switch (f) {
    case PreviewFailure::Unsupported: return "unsupported";
    case PreviewFailure::Open: return "open";
    case PreviewFailure::Decode: return "decode";
    case PreviewFailure::Encode: return "encode";
    case PreviewFailure::Cancelled: return "cancelled";
  }
  return "encode";
}

int parsePreviewSize(std::string_view raw) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
  // A 64-bit integer with an optional sign; anything else, including numbers out of
  // that range, is "not an integer".
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  if (raw.empty() || raw.front() == '+') return previewDefaultSize;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size() || v <= 0) return previewDefaultSize;
  return static_cast<int>(std::clamp<std::int64_t>(v, previewMinSize, previewMaxSize));
}

Dimensions fitPreview(Dimensions img, int size) {
  if (img.width <= 0 || img.height <= 0 || size <= 0) return img;
  if (img.width <= size && img.height <= size) return img;
  const auto w = static_cast<std::int64_t>(img.width), h = static_cast<std::int64_t>(img.height);
  Dimensions out;
  if (w >= h) {
    out.width = size;
    out.height = static_cast<int>(std::max<std::int64_t>(1, h * size / w));
  } else {
    out.height = size;
    out.width = static_cast<int>(std::max<std::int64_t>(1, w * size / h));
  }
  return out;
}

namespace {

// The declared size of a picture and what the decoder needs to know before pixels.
struct Probe {
  int width = 0;
  int height = 0;
  bool progressive = false;  // JPEG with several scans: its coefficients are buffered whole
};

std::unexpected<PreviewFailure> decodeError(std::string_view why) {
  logging::debug("preview decode failed", {{"err", why}});
  return std::unexpected(PreviewFailure::Decode);
}

// Opens the format's own loader over the source. Pixels are read later, in order.
ImagePtr loadVips(VipsSource* src, Format f, int jpegShrink, double webpScale) {
  VipsImage* out = nullptr;
  const int access = VIPS_ACCESS_SEQUENTIAL;
  const int failOn = VIPS_FAIL_ON_TRUNCATED;
  int r = -1;
  switch (f) {
    case Format::Jpeg:
      r = vips_jpegload_source(src, &out, "access", access, "fail_on", failOn, "shrink", jpegShrink, nullptr);
      break;
    case Format::Png: r = vips_pngload_source(src, &out, "access", access, "fail_on", failOn, nullptr); break;
    case Format::Gif:
      r = vips_gifload_source(src, &out, "access", access, "fail_on", failOn, "n", 1, nullptr);
      break;
    case Format::Tiff:
      r = vips_tiffload_source(src, &out, "access", access, "fail_on", failOn, "page", 0, nullptr);
      break;
    case Format::Webp:
      r = vips_webpload_source(src, &out, "access", access, "fail_on", failOn, "scale", webpScale, nullptr);
      break;
    default: break;
  }
  if (r != 0) {
    if (out) g_object_unref(out);
    return nullptr;
  }
  return ImagePtr(out);
}

// One libvips call producing a new image; null on failure.
template <typename Fn>
ImagePtr step(Fn&& fn) {
  VipsImage* out = nullptr;
  if (fn(&out) != 0) {
    if (out) g_object_unref(out);
    return nullptr;
  }
  return ImagePtr(out);
}

// The largest JPEG DCT shrink that still leaves at least a factor of two for Lanczos,
// as vipsthumbnail chooses it: sharp results, and a 24 MP photo decodes at 1/8.
int jpegShrinkFor(const Probe& p, int size) {
  const double factor = static_cast<double>(std::max(p.width, p.height)) / size;
  if (factor >= 16) return 8;
  if (factor >= 8) return 4;
  if (factor >= 4) return 2;
  return 1;
}

double maxAlpha(VipsInterpretation t) {
  return (t == VIPS_INTERPRETATION_RGB16 || t == VIPS_INTERPRETATION_GREY16) ? 65535.0 : 255.0;
}

// Converts whatever the loader produced to 8-bit sRGB or grey with no alpha:
// CMYK and 16-bit pictures become sRGB, transparency is composed onto black.
ImagePtr toDisplay(ImagePtr in) {
  if (in->Type == VIPS_INTERPRETATION_CMYK && vips_colourspace_issupported(in.get())) {
    in = step([&](VipsImage** o) { return vips_colourspace(in.get(), o, VIPS_INTERPRETATION_sRGB, nullptr); });
    if (!in) return nullptr;
  }
  if (vips_image_hasalpha(in.get())) {
    // Background defaults to black; the alpha scale follows the interpretation
    // (255, or 65535 for 16-bit pictures).
    in = step([&](VipsImage** o) {
      return vips_flatten(in.get(), o, "max_alpha", maxAlpha(in->Type), nullptr);
    });
    if (!in) return nullptr;
  }
  const bool grey = in->Bands < 3;
  const VipsInterpretation want = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (in->Type != want || in->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace_issupported(in.get())) {
      ImagePtr c = step([&](VipsImage** o) { return vips_colourspace(in.get(), o, want, nullptr); });
      if (c) in = std::move(c);
      else detail::takeVipsError();
    }
    if (in->Bands > 3 || in->Bands == 2) {
      in = step([&](VipsImage** o) { return vips_extract_band(in.get(), o, 0, "n", grey ? 1 : 3, nullptr); });
      if (!in) return nullptr;
    }
    if (in->BandFmt != VIPS_FORMAT_UCHAR) {
      in = step([&](VipsImage** o) { return vips_cast_uchar(in.get(), o, nullptr); });
      if (!in) return nullptr;
    }
  }
  return in;
}

// Lanczos3 to exactly target; libvips rounds output sizes itself, so a pixel more or
// less is cropped or repeated to hold the fit rule exactly.
ImagePtr resizeTo(ImagePtr in, Dimensions target) {
  if (in->Xsize == target.width && in->Ysize == target.height) return in;
  const double hscale = static_cast<double>(target.width) / in->Xsize;
  const double vscale = static_cast<double>(target.height) / in->Ysize;
  in = step([&](VipsImage** o) {
    // gap 0: the whole reduction through the Lanczos kernel, no box pre-shrink (JPEG
    // and WebP were already shrunk by their loaders).
    return vips_resize(in.get(), o, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr);
  });
  if (!in) return nullptr;
  if (in->Xsize > target.width || in->Ysize > target.height) {
    in = step([&](VipsImage** o) {
      return vips_crop(in.get(), o, 0, 0, std::min(in->Xsize, target.width), std::min(in->Ysize, target.height),
                       nullptr);
    });
    if (!in) return nullptr;
  }
  if (in->Xsize < target.width || in->Ysize < target.height) {
    in = step([&](VipsImage** o) {
      return vips_embed(in.get(), o, 0, 0, target.width, target.height, "extend", VIPS_EXTEND_COPY, nullptr);
    });
  }
  return in;
}

// Reads the header with the format's loader (no pixels) and checks the pixel bound.
PreviewResult<ImagePtr> openChecked(VipsSource* src, Format f, Probe& probe) {
  ImagePtr head = loadVips(src, f, 1, 1.0);
  if (!head) return decodeError(detail::takeVipsError());
  probe.width = head->Xsize;
  probe.height = head->Ysize;
  int interlaced = 0;
  if (f == Format::Jpeg && vips_image_get_typeof(head.get(), "interlaced") != 0)
    vips_image_get_int(head.get(), "interlaced", &interlaced);
  probe.progressive = interlaced != 0;
  const std::uint64_t pixels = static_cast<std::uint64_t>(probe.width) * static_cast<std::uint64_t>(probe.height);
  const std::uint64_t bound = (f == Format::Jpeg && !probe.progressive) ? maxStreamedJpegPixels : maxDecodePixels;
  if (probe.width <= 0 || probe.height <= 0 || pixels > bound) {
    logging::debug("preview refused: picture too large",
                   {{"width", probe.width}, {"height", probe.height}, {"max_pixels", bound}});
    return std::unexpected(PreviewFailure::Decode);
  }
  return head;
}

// The picture decoded by libvips, shrunk on load where the format allows, and its
// raw (not yet upright) declared dimensions.
PreviewResult<ImagePtr> decodeVips(const ImageInput& input, Format f, int size, Probe& probe) {
  Error err;
  SourcePtr src = detail::newSource(input, err);
  if (!src) {
    logging::debug("preview source failed", {{"err", err}});
    return std::unexpected(input.kind() == ImageInput::Kind::Memory ? PreviewFailure::Decode : PreviewFailure::Open);
  }
  auto head = openChecked(src.get(), f, probe);
  if (!head) return std::unexpected(head.error());
  if (f == Format::Jpeg) {
    const int shrink = jpegShrinkFor(probe, size);
    if (shrink == 1) return head;
    head->reset();
    ImagePtr img = loadVips(src.get(), f, shrink, 1.0);
    if (!img) return decodeError(detail::takeVipsError());
    return img;
  }
  if (f == Format::Webp) {
    const double longer = std::max(probe.width, probe.height);
    // libwebp scales while decoding; leave a factor of two for Lanczos.
    const double scale = std::min(1.0, 2.0 * size / longer);
    if (scale >= 1.0) return head;
    head->reset();
    ImagePtr img = loadVips(src.get(), f, 1, scale);
    if (!img) return decodeError(detail::takeVipsError());
    return img;
  }
  return head;
}

// stb_image fills rows missing from a cut-off file with zeros; an uncompressed BMP
// must hold every row its header declares.
bool bmpTruncated(const std::vector<unsigned char>& d) {
  if (d.size() < 34) return true;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
           static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
  };
  const std::uint32_t offset = u32(10), headerSize = u32(14);
  if (headerSize < 40) return false;  // old OS/2 headers: left to the decoder
  const auto w = static_cast<std::int64_t>(static_cast<std::int32_t>(u32(18)));
  auto h = static_cast<std::int64_t>(static_cast<std::int32_t>(u32(22)));
  const std::uint32_t bpp = static_cast<std::uint32_t>(d[28]) | static_cast<std::uint32_t>(d[29]) << 8;
  const std::uint32_t compression = u32(30);
  if (compression != 0 && compression != 3 && compression != 6) return false;  // RLE: sizes vary
  if (h < 0) h = -h;
  const std::uint64_t stride = ((static_cast<std::uint64_t>(w < 0 ? -w : w) * bpp + 31) / 32) * 4;
  return static_cast<std::uint64_t>(offset) + stride * static_cast<std::uint64_t>(h) > d.size();
}

PreviewResult<ImagePtr> decodeBmp(const ImageInput& input, Probe& probe) {
  auto head = detail::readPrefix(input, 4096);
  if (!head) return decodeError(head.error().message());
  if (!detail::bmpInfo(*head, probe.width, probe.height)) return decodeError("bmp: unreadable header");
  const std::uint64_t pixels = static_cast<std::uint64_t>(probe.width) * static_cast<std::uint64_t>(probe.height);
  if (pixels > maxDecodePixels) {
    logging::debug("preview refused: picture too large",
                   {{"width", probe.width}, {"height", probe.height}, {"max_pixels", maxDecodePixels}});
    return std::unexpected(PreviewFailure::Decode);
  }
  // A BMP holds at most 4 bytes per pixel plus headers and palette.
  auto data = detail::readAll(input, pixels * 4 + (1u << 20));
  if (!data) return decodeError(data.error().message());
  if (bmpTruncated(*data)) return decodeError("bmp: truncated pixel data");
  auto px = detail::bmpDecode(*data);
  if (!px) return decodeError(px.error().message());
  data->clear();
  data->shrink_to_fit();
  const std::size_t bytes = static_cast<std::size_t>(px->width) * px->height * px->channels;
  // vips_image_new_from_memory_copy: the decoded buffer is freed right after.
  ImagePtr img(vips_image_new_from_memory_copy(px->pixels.get(), bytes, px->width, px->height, px->channels,
                                               VIPS_FORMAT_UCHAR));
  if (!img) return decodeError(detail::takeVipsError());
  img->Type = VIPS_INTERPRETATION_sRGB;
  return img;
}

int orientationOf(VipsImage* img) {
  int o = 0;
  if (vips_image_get_typeof(img, VIPS_META_ORIENTATION) == 0) return 1;
  if (vips_image_get_int(img, VIPS_META_ORIENTATION, &o) != 0) {
    detail::takeVipsError();
    return 1;
  }
  return (o >= 1 && o <= 8) ? o : 1;
}

// Applies an EXIF orientation to a small in-memory image.
ImagePtr orient(ImagePtr in, int orientation) {
  auto rot = [&](VipsAngle a) {
    in = step([&](VipsImage** o) { return vips_rot(in.get(), o, a, nullptr); });
  };
  auto flip = [&](VipsDirection d) {
    if (in) in = step([&](VipsImage** o) { return vips_flip(in.get(), o, d, nullptr); });
  };
  switch (orientation) {
    case 2: flip(VIPS_DIRECTION_HORIZONTAL); break;
    case 3: rot(VIPS_ANGLE_D180); break;
    case 4: flip(VIPS_DIRECTION_VERTICAL); break;
    case 5: rot(VIPS_ANGLE_D90); flip(VIPS_DIRECTION_HORIZONTAL); break;   // transpose
    case 6: rot(VIPS_ANGLE_D90); break;
    case 7: rot(VIPS_ANGLE_D270); flip(VIPS_DIRECTION_HORIZONTAL); break;  // transverse
    case 8: rot(VIPS_ANGLE_D270); break;
    default: break;
  }
  return in;
}

}  // namespace

PreviewResult<std::string> RenderPreview(const ImageInput& input, int size, const CancelToken& stop) {
  // A decode may hold a few hundred MB below the pixel bound, and a render keeps a core
  // busy: two at a time bounds memory however many requests arrive, and later ones wait
  // (not past the end of their token: a stopping node does not wait for a queue of them).
  static std::counting_semaphore<> renders(2);
  while (!renders.try_acquire_for(std::chrono::milliseconds(50))) {
    if (stop.cancelled()) return std::unexpected(PreviewFailure::Cancelled);
  }
  struct Release {
    ~Release() {
#if defined(__GLIBC__)
      // A decode's buffers are freed into the allocator's per-thread arenas, which keep
      // them: after a few large images the node would hold hundreds of MB it no longer
      // uses. Giving the free pages back costs far less than the render.
      malloc_trim(0);
#endif
      renders.release();
    }
  } release;
  if (auto st = init(); !st) {
    logging::error("preview: imaging unavailable", {{"err", st.error()}});
    return std::unexpected(PreviewFailure::Encode);
  }
  detail::touchThread();
  if (size < 1) size = previewDefaultSize;
  auto head = detail::readPrefix(input, 16);
  if (!head) {
    logging::debug("preview read failed", {{"err", head.error()}});
    return std::unexpected(PreviewFailure::Open);
  }
  const Format format = sniffFormat(*head);
  if (format == Format::Unknown) return decodeError("unrecognised format");

  Probe probe;
  auto decoded = format == Format::Bmp ? decodeBmp(input, probe) : decodeVips(input, format, size, probe);
  if (!decoded) return std::unexpected(decoded.error());
  ImagePtr img = std::move(*decoded);

  // Orientation comes from the EXIF block of JPEG files only; other formats are shown
  // as stored.
  const int orientation = format == Format::Jpeg ? orientationOf(img.get()) : 1;
  // The box is square, so fitting the stored dimensions and then turning the result
  // gives the same sizes as fitting the upright picture.
  const Dimensions target = fitPreview({probe.width, probe.height}, size);

  img = toDisplay(std::move(img));
  if (img) img = resizeTo(std::move(img), target);
  if (!img) return decodeError(detail::takeVipsError());
  // Runs the whole decode and resize here, so a damaged or truncated file shows up as
  // a decode failure and the encoder below only sees a finished small picture.
  ImagePtr mem(vips_image_copy_memory(img.get()));
  img.reset();
  if (!mem) return decodeError(detail::takeVipsError());
  mem = orient(std::move(mem), orientation);
  if (!mem) return decodeError(detail::takeVipsError());

  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_jpegsave_buffer(mem.get(), &buf, &len, "Q", 80, "interlace", FALSE, "strip", TRUE,
                           "optimize_coding", FALSE, nullptr) != 0) {
    logging::debug("preview encode failed", {{"err", detail::takeVipsError()}});
    if (buf) g_free(buf);
    return std::unexpected(PreviewFailure::Encode);
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace kivo::imaging
