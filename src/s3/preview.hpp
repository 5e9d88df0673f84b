// The preview path of an S3 GET with the "preview" query parameter: a JPEG of the
// found version scaled to fit a square box, served from the on-disk preview cache
// when it was computed before, otherwise rendered, saved to the cache and sent.
//
// Failures answer the plain-text error reply: 415 "preview unsupported for content
// type" (content type not "image/..."), 500 "open blob failed", 415 "cannot decode
// image", 500 "cannot encode preview". A failed cache write is logged and ignored.
//
// Thread-safety: stateless; any number of requests may run it at once (two concurrent
// renders of one uncached preview both save it; the store's atomic replace keeps one).
#pragma once

#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "imaging/preview.hpp"

namespace kivo::store {
class Objects;
struct Version;
}  // namespace kivo::store

namespace kivo::s3 {

// Answers GET /{bucket}/{key}?preview[=size] for the version the object GET has
// already resolved (current, or the one named by versionId). Reads the box size from
// the request's "preview" query value; a Range header is ignored.
void ServePreview(store::Objects& st, http::ResponseWriter& w, http::Request& r, const store::Version& v);

// The status and plain-text body a preview failure answers with: Unsupported and
// Decode 415, Open and Encode 500, with the texts listed above.
struct PreviewReply {
  int status;
  std::string_view text;
};
PreviewReply previewReply(imaging::PreviewFailure f);

}  // namespace kivo::s3
