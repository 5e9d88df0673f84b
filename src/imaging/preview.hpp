// JPEG previews of stored images: the preview size rule, the fit rule and the
// renderer. Nothing here knows HTTP or the store; the preview handler does
//
//   size = parsePreviewSize(query value of "preview")
//   if (!isImageContentType(v.ContentType))          -> previewReply(ErrPreviewUnsupported)
//   cached = store.OpenCachedPreview(v.VersionID, size): ok -> stream it, no Content-Length
//   blob = store.Open(v): error                       -> previewReply(ErrOpenBlob)
//   jpeg = RenderPreview(ImageInput::descriptor(blob->fd()), size): error -> previewReply(error)
//   store.SaveCachedPreview(v.VersionID, size, readerFromString(*jpeg))   (failure ignored)
//   send *jpeg with Content-Length
//
// Thread-safety: every function may be called concurrently (after imaging::init()).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "imaging/imaging.hpp"

namespace kivo::imaging {

inline constexpr int previewDefaultSize = 256;
inline constexpr int previewMinSize = 32;
inline constexpr int previewMaxSize = 1024;

// Preview failures; the text of each is the plain-text reply body.
inline const ErrorKind ErrPreviewUnsupported{"preview unsupported for content type"};  // 415
inline const ErrorKind ErrOpenBlob{"open blob failed"};                                // 500
inline const ErrorKind ErrCannotDecode{"cannot decode image"};                         // 415
inline const ErrorKind ErrCannotEncode{"cannot encode preview"};                       // 500

// The status and plain-text body a preview failure answers with.
struct PreviewReply {
  int status;
  std::string_view text;
};
// ErrPreviewUnsupported and ErrCannotDecode: 415; ErrOpenBlob, ErrCannotEncode and
// anything else: 500 (the texts above; "cannot encode preview" for unknown errors).
PreviewReply previewReply(const Error& e);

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
// Errors: ErrCannotDecode (unknown format, damaged or truncated data, larger than the
// pixel bound), ErrCannotEncode (encoder failure). The error text is the kind's text;
// the cause is logged at DEBUG.
Result<std::string> RenderPreview(const ImageInput& input, int size);

}  // namespace kivo::imaging
