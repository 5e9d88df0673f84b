// The object routes of the local UI on the management port: bucket list and creation,
// folder listing, content (whole, a byte range, a preview, any version, as a
// download), upload, delete and restore of an old version.
//
// They exist so that the UI never needs the S3 port (whose access keys and cross-origin
// rules are the S3 clients' business) and stay behind the management guard like every
// other management route. Content, previews, uploads and deletes are the S3 API's own
// operations (its streaming, range, checksum and preview code), called on the path
// they would have had there; the answers of those four are therefore S3's (XML error
// documents, ETag and x-amz-version-id headers), the others answer JSON.
//
// Content is served from the management origin, which the UI's scripts share: a stored
// HTML or SVG file opened there must not run with the UI's rights, so every content
// answer is sandboxed by its Content-Security-Policy and never sniffed.
//
// Routes (all behind the setup gate):
//   GET    /api/v1/buckets                             [{id,name,icon,label,created,objects,size}]
//   POST   /api/v1/buckets                             {name[,icon,label]} → 201 the bucket
//   GET    /api/v1/buckets/{bucket}/objects            ?prefix&delimiter&after&limit → a page
//   GET    /api/v1/buckets/{bucket}/content/{key...}   ?versionId&preview[=size]&download
//   PUT    /api/v1/buckets/{bucket}/content/{key...}   the body is the content
//   DELETE /api/v1/buckets/{bucket}/content/{key...}   a delete marker
//   POST   /api/v1/buckets/{bucket}/restore/{key...}   {version_id} → a copy over the key
//   POST   /api/v1/buckets/{bucket}/uploads/{key...}   starts a multipart upload (S3's answer)
//   PUT    /api/v1/buckets/{bucket}/uploads/{key...}   ?uploadId&partNumber, the body is the part
//   POST   /api/v1/buckets/{bucket}/uploads/{key...}   ?uploadId, {parts:[{part_number,etag}]}
//                                                      completes it (S3's answer)
//   DELETE /api/v1/buckets/{bucket}/uploads/{key...}   ?uploadId aborts it
//
// Thread-safety: stateless handlers; they share only the store.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "core/error.hpp"
#include "http/router.hpp"
#include "mgmt/context.hpp"

namespace kivo::mgmt {

// The most entries (keys and folders) one listing page holds, and its default.
inline constexpr int maxObjectsPage = 1000;

// Registers the routes above on `router`; `ctx` must outlive it.
Status registerObjectRoutes(http::Router& router, Context& ctx);

// The S3 CompleteMultipartUpload document for the UI's JSON part list
// ({"parts":[{"part_number":1,"etag":"\"...\""}, ...]}); an error names what is wrong.
Result<std::string> completionDocument(const boost::json::value& body);

// The Content-Disposition value that saves a download under the key's last segment
// (RFC 6266 with an ASCII fallback and the UTF-8 form).
std::string attachmentDisposition(std::string_view key);

}  // namespace kivo::mgmt
