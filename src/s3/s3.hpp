// The S3 API of the public port: object, bucket, listing, multipart, copy and
// multi-delete operations, registered on the S3 router.
//
// Routes (each behind the setup gate when S3Context::setupComplete is set; before set-up
// they answer 503 with the plain-text reply {"error":"setup required"}):
//   GET /                      ListBuckets (any other path reaching it: 404 text)
//   PUT|GET|HEAD|DELETE|POST /{bucket}          bucket operations and listings
//   PUT|GET|HEAD|DELETE|POST /{bucket}/{key...} object and multipart operations
// A bucket path with a trailing slash and no key ("/photos/") is a bucket operation,
// as S3 clients that address buckets that way expect. Sub-resources the node does not
// serve (?acl, ?tagging, ?policy, ?versioning, ...) answer 501 NotImplemented.
//
// Unfinished multipart uploads live under <data_dir>/multipart/<uploadId>/ and are
// removed on abort and completion.
//
// Thread-safety: handlers keep no state of their own and run on any number of
// request threads; they share only the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "s3/auth.hpp"
#include "s3/cors.hpp"

namespace kivo::store {
class Catalog;
struct Version;
}  // namespace kivo::store

namespace kivo::s3 {

// The multipart completions in progress of one S3 API, by upload: a repeated Complete
// finds the running one and waits for it. Shared by every copy of one context.
class MultipartCompletions;
std::shared_ptr<MultipartCompletions> NewMultipartCompletions();

struct S3Context {
  store::Catalog* store = nullptr;
  // The setup gate: requests pass only while it answers true. Empty: no gate.
  std::function<bool()> setupComplete;
  // The preview path of GET ?preview for a found version; empty: 501 NotImplemented.
  std::function<void(http::ResponseWriter&, http::Request&, const store::Version&)> preview;
  // CompleteMultipartUpload: when assembling the parts takes longer than this, the 200
  // header goes out and then a space every interval until the result document follows.
  // Zero: every completion answers that way.
  std::chrono::milliseconds completeKeepalive = std::chrono::seconds(5);
  // CompleteMultipartUpload: every part but the last must hold at least this many bytes
  // (EntityTooSmall), S3's rule, which clients size their parts for.
  std::int64_t minPartSize = 5 * 1024 * 1024;
  // Empty: registerS3Routes makes one. Callers with their own routing set it.
  std::shared_ptr<MultipartCompletions> completions = nullptr;
};

// The bucket and key a path-style request path names:
// "/photos/2024/a.jpg" -> {"photos", "2024/a.jpg"}; "/photos" -> {"photos", ""}; "/" -> {"", ""}.
std::pair<std::string, std::string> ParseBucketAndKey(std::string_view p);

// Registers the S3 routes on `router` and makes it take paths literally (object keys
// are never cleaned or redirected). The context is copied. Also settles what a crash
// may have left of multipart bookkeeping (the store's MultipartUploads::Sweep).
Status registerS3Routes(http::Router& router, const S3Context& ctx);

// Rewrites virtual-hosted-style requests to path style before routing: with
// "Host: photos.localhost:24420", "PUT /a.jpg" becomes "PUT /photos/a.jpg". S3 clients
// address buckets that way when their endpoint names localhost; unrewritten, such an
// object PUT would create a bucket named after the key and answer 200. Other hosts
// (IP addresses, plain names) pass unchanged.
http::Handler S3VirtualHostStyle(http::Handler next);

// The layers in front of the S3 routes, outermost first: CORS (s3/cors.hpp), the
// request id, the request log, signature verification (s3/auth.hpp), the virtual-host
// rewrite (after verification: clients sign the path they sent).
struct FrontOptions {
  CorsPolicy cors;
  AuthKeys auth;
};
http::Handler S3Front(http::Handler routes, FrontOptions options = {});

// The operations, for tests and for callers with their own routing.
void ListBuckets(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void CreateBucket(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void DeleteBucket(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void HeadBucket(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetBucketLocation(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetBucketVersioning(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void ListObjects(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);  // v1 and v2
void ListObjectVersions(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void DeleteObjects(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);

void PutObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void CopyObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void HeadObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void GetObjectTagging(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void DeleteObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);

void CreateMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void UploadPart(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void CompleteMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void AbortMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void ListParts(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);
void ListMultipartUploads(const S3Context& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace kivo::s3
