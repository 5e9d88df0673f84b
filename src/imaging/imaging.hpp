// Image decoding for previews and image information, over libvips, libexif and
// stb_image (BMP).
//
// The node decodes exactly six formats: JPEG, PNG, GIF, BMP, TIFF and WebP. The format
// is recognised from the leading bytes and only that format's own loader is called;
// every other libvips loader is blocked at init(), so HEIF, SVG, PDF or ImageMagick
// are never reached whatever the bytes claim.
//
// Hostile input: before any pixel is decoded the declared size is checked against
// maxDecodePixels (maxStreamedJpegPixels for baseline JPEG, which is decoded with
// libjpeg's DCT scaling and never materialised at full size). Larger images fail as
// "cannot decode image" for previews; image information still reports their header.
//
// Thread-safety: init() may be called from any thread, any number of times; after it,
// every function here may be called concurrently. Each thread that used libvips
// releases its per-thread buffers when it exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::imaging {

// The pixel-count bound (width x height as declared by the file) for every decode
// that may materialise the whole picture (PNG, GIF, BMP, TIFF, WebP, progressive JPEG).
inline constexpr std::uint64_t maxDecodePixels = 100'000'000;
// Baseline JPEG is decoded row by row at 1/2, 1/4 or 1/8 scale, so it may be larger:
// enough for 200-megapixel phone pictures.
inline constexpr std::uint64_t maxStreamedJpegPixels = 268'435'456;

// Configures libvips once: operation cache off, one worker thread per pipeline,
// untrusted and unused loaders blocked, libvips warnings routed to the DEBUG log.
// Fails only when libvips itself cannot start. The functions of this module call it
// themselves; calling it at process start moves libvips' start-up (a few hundred ms,
// most of it loading libvips' plug-in modules) out of the first request.
Status init();

enum class Format { Unknown, Jpeg, Png, Gif, Bmp, Tiff, Webp };

// "jpeg", "png", "gif", "bmp", "tiff", "webp"; "" for Unknown.
std::string_view formatName(Format f);

// The format named by the first bytes of a file (at least 12 are needed for WebP).
Format sniffFormat(std::span<const unsigned char> head);

// Where an image's bytes are. Does not own what it refers to: the file descriptor or
// memory must outlive every call that uses the input. Reads never move a descriptor's
// file position (positional reads only), so one descriptor serves several readers.
class ImageInput {
 public:
  static ImageInput file(std::filesystem::path path);
  static ImageInput descriptor(int fd);
  static ImageInput memory(std::span<const unsigned char> bytes);

  enum class Kind { File, Descriptor, Memory };
  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  std::span<const unsigned char> bytes() const { return bytes_; }

 private:
  ImageInput() = default;
  Kind kind_ = Kind::Memory;
  std::filesystem::path path_;
  int fd_ = -1;
  std::span<const unsigned char> bytes_;
};

// True when a stored content type asks for image handling: it begins with the exact
// lower-case text "image/" (so "Image/JPEG" does not).
bool isImageContentType(std::string_view contentType);

}  // namespace kivo::imaging
