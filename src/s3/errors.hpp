// S3Error: the error answer of the S3 API (status, code, message, resource) and the
// table of the codes the node uses, plus the one-line XML error document.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::s3 {

struct S3Error {
  int status = 500;
  std::string code;
  std::string message;
  std::string resource;  // left out of the document when empty
  // Further elements after Resource, in order (SignatureDoesNotMatch's StringToSign).
  std::vector<std::pair<std::string, std::string>> details = {};
};

// The error document without the XML declaration line:
// <Error><Code>..</Code><Message>..</Message>[<Resource>..</Resource>][details][<RequestId>..</RequestId>]</Error>
// (the request id is the one the response's x-amz-request-id carries).
std::string S3ErrorDocument(const S3Error& e, std::string_view requestID = {});

// The codes of the S3 API. Each builds the error with its fixed status and message.
namespace s3err {
S3Error InvalidRequest(std::string message = "key is required");
S3Error InvalidBucketName(std::string message = "bucket name is required");
S3Error NoSuchBucket(std::string_view bucket);
S3Error NoSuchKey(std::string_view bucket, std::string_view key);
S3Error BucketAlreadyExists(std::string_view bucket);
// DELETE of a bucket that still holds a version or delete marker.
S3Error BucketNotEmpty(std::string_view bucket);
S3Error InternalError(std::string message);
// Beyond the basic object and bucket operations: what mainstream clients need.
S3Error InvalidArgument(std::string message);
S3Error InvalidRange(std::string_view bucket, std::string_view key);
S3Error MalformedXML();
S3Error BadDigest(std::string message);
S3Error InvalidDigest(std::string message);
S3Error IncompleteBody(std::string message);
S3Error NoSuchUpload(std::string_view uploadId);
S3Error InvalidPart(std::string message);
S3Error InvalidPartOrder();
S3Error EntityTooLarge(std::string message);
S3Error MetadataTooLarge();
S3Error KeyTooLong();
S3Error NotImplemented(std::string message);
S3Error XAmzContentSHA256Mismatch();
S3Error PreconditionFailed(std::string condition);
S3Error EntityTooSmall(std::string message);
// 503: the node cannot finish the request now (it is stopping); clients retry it.
S3Error ServiceUnavailable(std::string message);
}  // namespace s3err

}  // namespace kivo::s3
