// The S3 route table: one route per method and pattern, each dispatching on the
// sub-resource named in the query.
#include <memory>

#include "core/text.hpp"
#include "s3/s3.hpp"
#include "s3/common.hpp"
#include "store/multipart.hpp"
#include "http/middleware.hpp"
#include "http/util.hpp"
#include "store/catalog.hpp"

namespace kivo::s3 {

using namespace detail;

namespace {

// The longest object key S3 accepts, in bytes.
constexpr std::size_t maxKeyBytes = 1024;

// The rules for a key a request writes.
std::expected<void, S3Error> writableKey(const http::Request& r, std::string_view key) {
  if (r.method != "PUT" && r.method != "POST") return {};
  // Keys are UTF-8 text in S3, in listings and on every other device. Only writes are
  // refused: a key stored before this check stays readable and deletable.
  if (!text::validUTF8(key)) return std::unexpected(s3err::InvalidArgument("object keys must be valid UTF-8"));
  // S3's limit; replication frames are sized on it, so no peer may ever be sent more.
  if (key.size() > maxKeyBytes) return std::unexpected(s3err::KeyTooLong());
  return {};
}

// POST on a bucket is only the multi-object delete; otherwise the answer the router gives
// a method a path does not take.
void methodNotAllowed(http::ResponseWriter& w) {
  w.headers().set("Allow", "DELETE, GET, HEAD, PUT");
  http::WriteTextError(w, 405, "Method Not Allowed");
}

void bucketDispatch(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  // Every bucket keeps versions: clients that see so (rclone's purge) delete version by
  // version, which empties the bucket for good.
  if (r.method == "GET" && r.query.has("versions")) return ListObjectVersions(ctx, w, r);
  if (r.method == "GET" && r.query.has("versioning")) return GetBucketVersioning(ctx, w, r);
  if (auto served = servedSubresources(r); !served) return writeError(w, r, served.error());
  const auto& q = r.query;
  if (r.method == "GET") {
    if (q.has("location")) return GetBucketLocation(ctx, w, r);
    if (q.has("uploads")) return ListMultipartUploads(ctx, w, r);
    return ListObjects(ctx, w, r);
  }
  if (r.method == "HEAD") return HeadBucket(ctx, w, r);
  if (r.method == "PUT") return CreateBucket(ctx, w, r);
  if (r.method == "DELETE") return DeleteBucket(ctx, w, r);
  if (r.method == "POST" && q.has("delete")) return DeleteObjects(ctx, w, r);
  if (r.method == "POST") return methodNotAllowed(w);
  writeError(w, r, s3err::NotImplemented("this operation is not supported"));
}

void objectDispatch(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  // "/bucket/" addresses the bucket, the way path-style clients write bucket requests.
  if (key.empty()) return bucketDispatch(ctx, w, r);
  if (r.method == "GET" && r.query.has("tagging")) return GetObjectTagging(ctx, w, r);
  if (auto served = servedSubresources(r); !served) return writeError(w, r, served.error());
  if (auto ok = writableKey(r, key); !ok) return writeError(w, r, ok.error());
  const auto& q = r.query;
  if (r.method == "GET") {
    if (q.has("uploadId")) return ListParts(ctx, w, r);
    return GetObject(ctx, w, r);
  }
  if (r.method == "HEAD") return HeadObject(ctx, w, r);
  if (r.method == "PUT") {
    if (q.has("uploadId") || q.has("partNumber")) return UploadPart(ctx, w, r);
    return PutObject(ctx, w, r);
  }
  if (r.method == "DELETE") {
    if (q.has("uploadId")) return AbortMultipartUpload(ctx, w, r);
    return DeleteObject(ctx, w, r);
  }
  if (r.method == "POST") {
    if (q.has("uploads")) return CreateMultipartUpload(ctx, w, r);
    if (q.has("uploadId")) return CompleteMultipartUpload(ctx, w, r);
  }
  writeError(w, r, s3err::NotImplemented("this operation is not supported"));
}

// The bucket of a "<bucket>.localhost[:port]" host, else empty.
std::string virtualHostBucket(std::string_view host) {
  if (host.starts_with('[')) return {};  // an IPv6 literal
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  static constexpr std::string_view suffix = ".localhost";
  if (host.size() <= suffix.size()) return {};
  // Host names ignore case; virtual-hosted bucket names are lower-case DNS labels.
  std::string lower = text::asciiLower(host);
  if (!lower.ends_with(suffix)) return {};
  lower.resize(lower.size() - suffix.size());
  for (char c : lower)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return {};
  return lower;
}

}  // namespace

std::pair<std::string, std::string> ParseBucketAndKey(std::string_view p) {
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.empty()) return {};
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return {std::string(p), {}};
  return {std::string(p.substr(0, slash)), std::string(p.substr(slash + 1))};
}

http::Handler S3VirtualHostStyle(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string bucket = virtualHostBucket(r.host);
    if (!bucket.empty()) {
      // Bucket names are DNS labels: nothing in them needs escaping in a path.
      const bool root = r.path == "/";
      r.path = "/" + bucket + (root ? "" : r.path);
      r.rawPath = "/" + bucket + (r.rawPath == "/" ? "" : r.rawPath);
    }
    next(w, r);
  };
}

http::Handler S3Front(http::Handler routes, FrontOptions options) {
  return S3CORS(std::move(options.cors),
                http::RequestID(http::Logging(S3Auth(std::move(options.auth), S3VirtualHostStyle(std::move(routes))))));
}

Status registerS3Routes(http::Router& router, const S3Context& ctx) {
  if (!ctx.store) return fail("s3: no store");
  ctx.store->Uploads().Sweep();
  // Object keys are taken exactly as sent: "a//b" and "a/../b" are keys of their own
  // (sync tools make the first from empty path segments). A redirect to a cleaned path
  // would make a client that follows it write another key, or another bucket.
  router.keepPathsLiteral();
  auto owned = std::make_shared<S3Context>(ctx);
  if (!owned->completions) owned->completions = NewMultipartCompletions();
  std::shared_ptr<const S3Context> c = std::move(owned);
  auto wrap = [&](void (*fn)(const S3Context&, http::ResponseWriter&, http::Request&)) -> http::Handler {
    http::Handler h = [c, fn](http::ResponseWriter& w, http::Request& r) { fn(*c, w, r); };
    // Until the node is set up there is no store to answer from; the same text/plain
    // reply as the management API's gate.
    if (c->setupComplete) h = http::OpenWhen(c->setupComplete, 503, R"({"error":"setup required"})", std::move(h));
    return h;
  };
  if (auto st = router.handle("GET", "/", wrap(&ListBuckets)); !st) return st;
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "POST"}) {
    http::Handler h = wrap(&bucketDispatch);
    if (std::string_view(m) == "POST") {
      // Answered before the setup gate, like every 405 of the router.
      h = [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
        if (!r.query.has("delete") && !unsupportedSubresource(r)) return methodNotAllowed(w);
        h(w, r);
      };
    }
    if (auto st = router.handle(m, "/{bucket}", std::move(h)); !st) return st;
    if (auto st = router.handle(m, "/{bucket}/{key...}", wrap(&objectDispatch)); !st) return st;
  }
  return ok();
}

}  // namespace kivo::s3
