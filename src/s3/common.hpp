// Helpers shared by the S3 handler files (not a public interface).
//
// Errors: a helper that can fail for a reason the client is told returns
// std::expected<T, S3Error>, the answer already decided; the handler sends it with
// writeError, the one place an S3 error document is written. Failures of the node
// itself (the store, the disk) become InternalError through internalError, which logs
// the cause.
//
// Thread-safety: stateless functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "s3/s3.hpp"
#include "s3/body.hpp"
#include "s3/errors.hpp"
#include "s3/listing.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/catalog.hpp"

namespace kivo::s3::detail {

// Sends an S3 error document (status only for HEAD requests).
void writeError(http::ResponseWriter& w, const http::Request& r, const S3Error& e);
// 500 InternalError with the error's text; the error is logged with the request.
S3Error internalError(const http::Request& r, const Error& e);
// writeError(w, r, internalError(r, e)).
void writeInternal(http::ResponseWriter& w, const http::Request& r, const Error& e);

// The body fault an upload failed with, as its S3 error (nullopt: not a body fault).
std::optional<S3Error> bodyError(const Error& e);
// The answer to a request body that could not be read to its end: bodyError's for the
// faults the upload pipeline names, else IncompleteBody (the connection ended before
// the declared length, or the chunked transfer coding was broken). Always the client's
// fault: a 400, never a 500.
S3Error bodyFailure(const Error& e);

// The bucket's id; NoSuchBucket when no bucket has that name.
std::expected<std::string, S3Error> bucketID(store::Buckets& st, std::string_view bucket);
// As bucketID, and NoSuchBucket also for a bucket being deleted (its id may still
// resolve while its removal finishes).
std::expected<std::string, S3Error> liveBucketID(store::Buckets& st, const http::Request& r, std::string_view bucket);

// What a permanent version delete removed.
struct PurgedVersion {
  bool deleteMarker = false;
};
// Removes one version of bucket/key for good (DELETE ?versionId= and DeleteObjects'
// VersionId). An id no version of the key has succeeds with nothing removed, as S3
// answers a repeated delete; an id that cannot be one of ours (S3's "null" aside) is
// InvalidArgument.
std::expected<PurgedVersion, S3Error> PurgeVersion(store::Objects& st, std::string_view bucketId,
                                                   std::string_view bucket, std::string_view key,
                                                   std::string_view versionId);

// Adapts the request body to a BodySource.
class RequestBody : public BodySource {
 public:
  explicit RequestBody(http::Request& r) : r_(r) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.readBody(buf, n); }

 private:
  http::Request& r_;
};

// The upload pipeline of a request (aws-chunked decoding and checksum verification),
// with the first body fault remembered: the store reports it wrapped in its own text.
class RequestUpload {
 public:
  // Who checks a hex x-amz-content-sha256 of a plain (not aws-chunked) body: the
  // pipeline (Check), or the caller (Defer), which holds deferredSHA256() against the
  // SHA-256 the store computes of the same bytes before the write commits. Deferring
  // spares a large upload a second (with a signed request, a third) pass of SHA-256.
  enum class PayloadDigest { Check, Defer };
  static Result<std::unique_ptr<RequestUpload>> Make(http::Request& r, PayloadDigest mode = PayloadDigest::Check);
  Result<std::size_t> Read(char* buf, std::size_t n);
  const std::optional<Error>& failure() const { return failure_; }
  // Sets the x-amz-checksum-* headers and trailers the body was sent and verified with
  // on the answer, as S3 confirms them.
  void echoChecksums(http::ResponseWriter& w) const;
  // With PayloadDigest::Defer: the lower-case hex SHA-256 the body must have, which
  // nothing in the pipeline checks; nullopt when the request names none.
  const std::optional<std::string>& deferredSHA256() const { return deferred_; }

 private:
  explicit RequestUpload(http::Request& r) : raw_(r) {}
  RequestBody raw_;
  std::unique_ptr<UploadBody> body_;
  std::optional<Error> failure_;
  std::optional<std::string> deferred_;
};

// RequestUpload::Make with its failure as the answer: the body fault it names, else
// InvalidRequest with the reason (an unusable Content-Encoding or checksum header).
std::expected<std::unique_ptr<RequestUpload>, S3Error> openUpload(
    http::Request& r, RequestUpload::PayloadDigest mode = RequestUpload::PayloadDigest::Check);

// The x-amz-meta-* headers of a request as user metadata: names lower-cased without the
// prefix, repeated headers joined with ",". MetadataTooLarge beyond the store's bound.
// Cache-Control, Content-Disposition, Content-Encoding (without aws-chunked),
// Content-Language and Expires go into the same map as stored headers.
std::expected<store::UserMeta, S3Error> requestUserMeta(const http::Request& r);
// The Content-Type an upload stores: the request's, else "application/octet-stream".
std::string uploadContentType(const http::Request& r);
// Sets one x-amz-meta-<name> header per user entry and the stored headers as themselves.
void setUserMetaHeaders(http::ResponseWriter& w, const store::UserMeta& meta);

// The first query parameter naming a sub-resource the node does not serve.
std::optional<std::string> unsupportedSubresource(const http::Request& r);
// NotImplemented naming that sub-resource, when the request has one.
std::expected<void, S3Error> servedSubresources(const http::Request& r);

// Reads a listing page of the bucket's current objects through the store's index.
ObjectPager storePager(store::Objects& st, std::string bucketId);

}  // namespace kivo::s3::detail

namespace kivo::s3::detail {

// x-amz-copy-source: "[/]bucket/key[?versionId=v]" with the key URL-encoded.
struct CopySource {
  std::string bucket, key, versionId;
};
Result<CopySource> parseCopySource(std::string_view header);
// The request's x-amz-copy-source; InvalidArgument with parseCopySource's reason.
std::expected<CopySource, S3Error> copySource(const http::Request& r);
// The request's x-amz-copy-source-if-* headers held for the copy's source version;
// PreconditionFailed otherwise.
std::expected<void, S3Error> copySourceConditions(const http::Request& r, const store::Version& src);

}  // namespace kivo::s3::detail
