// JPEG previews of stored images: the preview size rule, the fit rule and the
// renderer. Nothing here knows HTTP or the store; a failure is a PreviewFailure, and
// what it answers is the caller's to decide. The preview handler does
//
//   size = parsePreviewSize(query value of "preview")
//   if (!isImageContentType(v.ContentType))          -> PreviewFailure::Unsupported
//   cached = store.OpenCachedPreview(v.VersionID, size): ok -> stream it, no Content-Length
//   blob = store.Open(v): error                       -> PreviewFailure::Open
//   jpeg = RenderPreview(ImageInput::descriptor(blob->fd()), size): error -> that failure
//   store.SaveCachedPreview(v.VersionID, size, readerFromString(*jpeg))   (failure ignored)
//   send *jpeg with Content-Length
//
// Thread-safety: every function may be called concurrently (after imaging::init()).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "imaging/imaging.hpp"

namespace kivo::imaging {

inline constexpr int previewDefaultSize = 256;
inline constexpr int previewMinSize = 32;
inline constexpr int previewMaxSize = 1024;

// Why no preview was made.
enum class PreviewFailure {
  Unsupported,  // the content is not an image (decided by the caller from its content type)
  Open,         // the content could not be read (missing or unreadable file)
  Decode,       // unknown format, damaged or truncated data, larger than the pixel bound
  Encode,       // the JPEG encoder failed, or the imaging library is unavailable
  Cancelled,    // the caller's token ended while the render waited for its turn
};
template <class T>
using PreviewResult = std::expected<T, PreviewFailure>;

// A short lower-case name of the failure, for logs and test messages.
std::string_view previewFailureName(PreviewFailure f);

// The box edge for a "preview" query value: white space trimmed, read as a decimal
// integer with an optional sign (64-bit range); not an integer or <= 0 gives 256;
// then clamped to 32..1024.
int parsePreviewSize(std::string_view raw);

// The fit rule: an image that fits a size x size box keeps its dimensions; otherwise
// its longer side becomes size and the other side is the scaled value truncated, at
// least 1. Width and height are the upright dimensions.
struct Dimensions {
  int width = 0;
  int height = 0;
  bool operator==(const Dimensions&) const = default;
};
Dimensions fitPreview(Dimensions image, int size);

// Decodes the image (format sniffed from its leading bytes; JPEG EXIF orientation
// 1-8 applied so the picture stands upright), fits it into a size x size box with
// Lanczos3 (never enlarging), flattens transparency onto black and encodes a baseline
// JPEG of quality 80 without metadata. Returns the JPEG bytes.
// Failures: Decode, Encode, and Open when a file or descriptor input cannot be read.
// The cause is logged at DEBUG. Renders run a few at a time; one waiting for its turn
// gives up with Cancelled when `stop` ends (the server is stopping).
PreviewResult<std::string> RenderPreview(const ImageInput& input, int size,
                                         const CancelToken& stop = CancelToken::make());

}  // namespace kivo::imaging
