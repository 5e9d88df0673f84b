// Object operations of the S3 API: PUT (streamed, aws-chunked decoded, checksums
// verified), GET with single byte ranges, HEAD, DELETE and server-side copy.
#include <vector>

#include "core/bytes.hpp"
#include "s3/s3.hpp"
#include "s3/checksum.hpp"
#include "s3/common.hpp"
#include "s3/conditions.hpp"
#include "s3/range.hpp"
#include "s3/xml.hpp"
#include "http/headers.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "store/catalog.hpp"

namespace kivo::s3 {

using namespace detail;

namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// A store error of the read path as its S3 error.
S3Error readError(const http::Request& r, std::string_view bucket, std::string_view key, const Error& err) {
  if (err.is(store::ErrNoSuchKey) || err.is(store::ErrNoSuchVersion)) return s3err::NoSuchKey(bucket, key);
  if (err.is(store::ErrNoSuchBucket)) return s3err::NoSuchBucket(bucket);
  return internalError(r, err);
}

// The version's SHA-256 as S3 spells a checksum (base64 of the digest); empty when the
// version holds none.
std::string checksumSHA256(const store::Version& v) {
  if (v.ContentHash.size() != 64) return {};
  auto raw = bytes::hexDecode(v.ContentHash);
  return raw ? bytes::base64Encode(*raw) : std::string();
}

// Whether GET or HEAD answers the object's checksum: only when asked for
// (x-amz-checksum-mode: ENABLED) and never for a part of the object, since the client
// checks the bytes it got against it. Multipart objects get it too: the node hashes
// every version's whole content, so the value is the true full-object SHA-256.
bool answersChecksum(const http::Request& r) {
  return http::equalsFold(r.header("x-amz-checksum-mode"), "ENABLED") && !r.hasHeader("Range");
}

void setObjectHeaders(http::ResponseWriter& w, const http::Request& r, const store::Version& v) {
  auto& h = w.headers();
  if (answersChecksum(r)) {
    if (auto sum = checksumSHA256(v); !sum.empty()) h.set("x-amz-checksum-sha256", sum);
  }
  h.set("ETag", Quoted(v.ETag));
  h.set("Content-Type", v.ContentType);
  h.set("Last-Modified", FormatHTTPDate(v.CreatedWall));
  h.set("Accept-Ranges", "bytes");
  h.set("x-amz-version-id", v.VersionID);
  setUserMetaHeaders(w, v.Meta);
  // A client may ask for other values of these in this one answer (a download link that
  // saves under another name, say); nothing stored changes.
  static constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
      {"response-content-type", "Content-Type"},         {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},                   {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"}, {"response-content-encoding", "Content-Encoding"}};
  for (const auto& [param, header] : kOverrides) {
    if (r.query.has(param)) h.set(header, r.query.get(param));
  }
}

// Copies exactly `len` bytes of the file to the response; false when the client left
// or the file failed (the response then just ends).
bool copyToResponse(http::ResponseWriter& w, store::BlobFile& f, std::int64_t len, std::string_view path) {
  std::vector<char> buf(kCopyBuffer);
  while (len > 0) {
    auto n = f.read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(len, static_cast<std::int64_t>(buf.size()))));
    if (!n || *n == 0) {
      logging::error("s3 object read failed", {{"path", path}, {"err", n ? Error("unexpected end of blob") : n.error()}});
      return false;
    }
    if (!w.write(std::string_view(buf.data(), *n))) return false;  // the client went away
    len -= static_cast<std::int64_t>(*n);
  }
  return true;
}

// The version a GET or HEAD addresses: ?versionId, else the current one. A delete
// marker is returned as found; callers decide what it answers.
std::expected<store::Version, S3Error> addressedVersion(const S3Context& ctx, const http::Request& r,
                                                        const std::string& bucket, const std::string& key) {
  auto id = bucketID(*ctx.store, bucket);
  if (!id) return std::unexpected(id.error());
  std::string vid = r.query.get("versionId");
  auto v = vid.empty() ? ctx.store->GetCurrent(*id, key) : ctx.store->GetVersion(*id, key, vid);
  if (!v) return std::unexpected(readError(r, bucket, key, v.error()));
  return std::move(*v);
}

// The content type and user metadata a copy stores, by x-amz-metadata-directive:
// COPY (or none) keeps the source's (both left empty), REPLACE takes the request's.
struct CopyMeta {
  std::string contentType;              // empty: the source's
  std::optional<store::UserMeta> meta;  // absent: the source's
};
std::expected<CopyMeta, S3Error> copyMeta(const http::Request& r) {
  std::string directive = r.header("x-amz-metadata-directive");
  if (directive.empty() || directive == "COPY") return CopyMeta{};
  if (directive != "REPLACE") return std::unexpected(s3err::InvalidArgument("unknown metadata directive"));
  auto requested = requestUserMeta(r);
  if (!requested) return std::unexpected(requested.error());
  return CopyMeta{uploadContentType(r), std::move(*requested)};
}

// Applies the request's If-* headers to the version a GET or HEAD found: false when
// they decided the answer (304 with the validators, or 412), which is then sent.
bool passesReadConditions(http::ResponseWriter& w, const http::Request& r, const store::Version& v) {
  switch (evaluateRead(readConditions(r), v.ETag, v.CreatedWall)) {
    case Verdict::Proceed:
      return true;
    case Verdict::NotModified:
      w.headers().set("ETag", Quoted(v.ETag));
      w.headers().set("Last-Modified", FormatHTTPDate(v.CreatedWall));
      w.headers().set("x-amz-version-id", v.VersionID);
      w.writeHeader(304);
      return false;
    case Verdict::PreconditionFailed:
      writeError(w, r, s3err::PreconditionFailed(r.hasHeader("If-Match") ? "If-Match" : "If-Unmodified-Since"));
      return false;
  }
  return true;
}

// The write condition plus the body's promised SHA-256 held against the content hash
// the store computed, before the version commits.
store::WriteCondition withPayloadDigest(const std::optional<std::string>& sha256, store::WriteCondition condition) {
  if (!sha256) return condition;
  return [sha256 = *sha256, condition = std::move(condition)](const store::Version* current,
                                                              const store::Version& incoming) -> Status {
    if (incoming.ContentHash != sha256)
      return fail(Error(ErrContentSHA256Mismatch, "s3: the body does not match x-amz-content-sha256"));
    return condition ? condition(current, incoming) : ok();
  };
}

}  // namespace

// The x-amz-copy-source-if-* headers against the source of a copy (CopyObject,
// UploadPartCopy). A condition that does not hold fails the copy with 412, including
// the ones a GET would answer 304.
std::expected<void, S3Error> detail::copySourceConditions(const http::Request& r, const store::Version& src) {
  if (evaluateRead(readConditions(r, "x-amz-copy-source-"), src.ETag, src.CreatedWall) == Verdict::Proceed) return {};
  return std::unexpected(s3err::PreconditionFailed("x-amz-copy-source-if-*"));
}

void PutObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  if (key.empty()) return writeError(w, r, s3err::InvalidRequest());
  if (r.hasHeader("x-amz-copy-source")) return CopyObject(ctx, w, r);
  auto id = bucketID(*ctx.store, bucket);
  if (!id) return writeError(w, r, id.error());
  const std::string contentType = uploadContentType(r);
  auto meta = requestUserMeta(r);
  if (!meta) return writeError(w, r, meta.error());
  auto condition = writeCondition(r);
  if (!condition) return writeError(w, r, condition.error());

  auto upload = openUpload(r, RequestUpload::PayloadDigest::Defer);
  if (!upload) return writeError(w, r, upload.error());
  RequestUpload& body = **upload;
  auto v = ctx.store->PutVersion(*id, key, contentType, [&body](char* buf, std::size_t n) { return body.Read(buf, n); },
                                 *meta, withPayloadDigest(body.deferredSHA256(), *condition));
  if (!v) {
    if (auto failed = writeConditionError(v.error(), bucket, key)) return writeError(w, r, *failed);
    if (body.failure()) {
      logging::warn("s3 upload refused", {{"bucket", bucket}, {"key", key}, {"err", *body.failure()}});
      return writeError(w, r, bodyFailure(*body.failure()));
    }
    if (v.error().is(ErrContentSHA256Mismatch)) {
      logging::warn("s3 upload refused", {{"bucket", bucket}, {"key", key}, {"err", v.error()}});
      return writeError(w, r, s3err::XAmzContentSHA256Mismatch());
    }
    if (v.error().is(store::ErrNoSuchBucket)) return writeError(w, r, s3err::NoSuchBucket(bucket));
    return writeInternal(w, r, v.error());
  }
  w.headers().set("ETag", Quoted(v->ETag));
  w.headers().set("x-amz-version-id", v->VersionID);
  body.echoChecksums(w);
  w.writeHeader(200);
}

void CopyObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  if (key.empty()) return writeError(w, r, s3err::InvalidRequest());
  auto cs = copySource(r);
  if (!cs) return writeError(w, r, cs.error());
  const std::string& srcBucket = cs->bucket;
  const std::string& srcKey = cs->key;
  const std::string& srcVersion = cs->versionId;
  auto srcId = bucketID(*ctx.store, srcBucket);
  if (!srcId) return writeError(w, r, srcId.error());
  auto dstId = bucketID(*ctx.store, bucket);
  if (!dstId) return writeError(w, r, dstId.error());
  auto src = srcVersion.empty() ? ctx.store->GetCurrent(*srcId, srcKey) : ctx.store->GetVersion(*srcId, srcKey, srcVersion);
  if (!src) return writeError(w, r, readError(r, srcBucket, srcKey, src.error()));
  if (src->Deleted) return writeError(w, r, s3err::NoSuchKey(srcBucket, srcKey));
  if (auto held = copySourceConditions(r, *src); !held) return writeError(w, r, held.error());

  auto chosen = copyMeta(r);
  if (!chosen) return writeError(w, r, chosen.error());
  // A copy of the current version onto itself that changes nothing would only add a
  // duplicate version; S3 refuses it. Naming an older version restores it and is kept.
  if (*srcId == *dstId && srcKey == key && srcVersion.empty() && !chosen->meta && chosen->contentType.empty())
    return writeError(w, r, s3err::InvalidRequest("This copy request is illegal because it is trying to copy an object "
                                                  "to itself without changing the object's metadata, storage class, "
                                                  "website redirect location or encryption attributes."));
  auto v = ctx.store->CopyVersion(*src, *dstId, key, chosen->contentType, chosen->meta);
  if (!v) {
    if (v.error().is(store::ErrNoSuchBucket)) return writeError(w, r, s3err::NoSuchBucket(bucket));
    return writeInternal(w, r, v.error());
  }
  w.headers().set("x-amz-version-id", v->VersionID);
  w.headers().set("x-amz-copy-source-version-id", src->VersionID);
  (void)http::WriteXML(w, 200, CopyResultXml(false, v->CreatedWall, v->ETag));
}

void GetObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  if (key.empty()) return writeError(w, r, s3err::InvalidRequest());
  auto v = addressedVersion(ctx, r, bucket, key);
  if (!v) return writeError(w, r, v.error());
  if (!passesReadConditions(w, r, *v)) return;

  if (r.query.has("preview")) {
    if (!ctx.preview) return writeError(w, r, s3err::NotImplemented("previews are not available"));
    return ctx.preview(w, r, *v);
  }

  auto file = ctx.store->Open(*v);
  if (!file) return writeInternal(w, r, file.error());
  setObjectHeaders(w, r, *v);
  const std::int64_t size = v->Size;

  std::string range = r.header("Range");
  if (!range.empty()) {
    auto br = ParseByteRange(range, size);
    if (!br) {
      w.headers().set("Content-Range", "bytes */" + std::to_string(size));
      return writeError(w, r, s3err::InvalidRange(bucket, key));
    }
    if (auto st = file->seek(static_cast<std::uint64_t>(br->start)); !st) {
      logging::error("s3 object seek failed", {{"path", r.path}, {"err", st.error()}});
      w.writeHeader(500);
      return;
    }
    w.headers().set("Content-Range", "bytes " + std::to_string(br->start) + "-" + std::to_string(br->end) + "/" +
                                         std::to_string(size));
    w.headers().set("Content-Length", std::to_string(br->length()));
    w.writeHeader(206);
    copyToResponse(w, *file, br->length(), r.path);
    return;
  }
  w.headers().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  copyToResponse(w, *file, size, r.path);
}

// Objects carry no tags. The aws cli reads them before every multipart copy, so the
// empty set is the true answer for an object that exists.
void GetObjectTagging(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  auto v = addressedVersion(ctx, r, bucket, key);
  if (!v) return writeError(w, r, v.error());
  if (v->Deleted) return writeError(w, r, s3err::NoSuchKey(bucket, key));
  w.headers().set("x-amz-version-id", v->VersionID);
  (void)http::WriteXML(w, 200, "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet></TagSet></Tagging>");
}

void HeadObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  // Answered by status alone: writeError sends no document to a HEAD request.
  if (key.empty()) return writeError(w, r, s3err::InvalidRequest());
  auto v = addressedVersion(ctx, r, bucket, key);
  if (!v) return writeError(w, r, v.error());
  if (v->Deleted) return writeError(w, r, s3err::NoSuchKey(bucket, key));
  if (!passesReadConditions(w, r, *v)) return;
  setObjectHeaders(w, r, *v);
  w.headers().set("Content-Length", std::to_string(v->Size));
  w.writeHeader(200);
}

void DeleteObject(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  if (key.empty()) return writeError(w, r, s3err::InvalidRequest());
  if (r.query.has("versionId")) {
    // That version goes for good; never a delete marker over the live one.
    auto id = bucketID(*ctx.store, bucket);
    if (!id) return writeError(w, r, id.error());
    const std::string vid = r.query.get("versionId");
    auto purged = PurgeVersion(*ctx.store, *id, bucket, key, vid);
    if (!purged) return writeError(w, r, purged.error());
    w.headers().set("x-amz-version-id", vid);
    if (purged->deleteMarker) w.headers().set("x-amz-delete-marker", "true");
    w.writeHeader(204);
    return;
  }
  auto id = ctx.store->BucketIDByName(bucket);
  if (!id) return writeError(w, r, s3err::NoSuchKey(bucket, key));
  auto marker = ctx.store->DeleteObject(*id, key);
  if (!marker) {
    if (marker.error().is(store::ErrNoSuchKey) || marker.error().is(store::ErrNoSuchBucket))
      return writeError(w, r, s3err::NoSuchKey(bucket, key));
    return writeInternal(w, r, marker.error());
  }
  w.writeHeader(204);
}

}  // namespace kivo::s3
