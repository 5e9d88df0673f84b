/*
 * Builds S3 error values and renders them as XML. Each s3err function fixes a status and code and
 * passes them through make, with bucketResource forming the path where a bucket or key is at
 * fault. The resulting S3Error is plain data that a caller may still extend, for instance with
 * details, before S3ErrorDocument writes it out. The HTTP status is not part of that document, so
 * whoever sends the answer has to take it from the value.
 */
#include "s3/errors.hpp"

#include "s3/xml.hpp"

namespace kivo::s3 {

std::string S3ErrorDocument(const S3Error& e, std::string_view requestID) {
  XmlWriter w;
  w.open("Error");
  w.element("Code", e.code);
  w.element("Message", e.message);
  if (!e.resource.empty()) w.element("Resource", e.resource);
  // Each pair's first half becomes the element name itself, so it must be a valid XML name.
  for (const auto& [name, value] : e.details) w.element(name, value);
  if (!requestID.empty()) w.element("RequestId", requestID);
  w.close("Error");
  return w.take();
}

namespace s3err {

namespace {
// Leaves details empty; an error that needs extra elements gets them after it is built.
S3Error make(int status, std::string code, std::string message, std::string resource = {}) {
  return S3Error{status, std::move(code), std::move(message), std::move(resource)};
}
// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "/" + std::string.
std::string bucketResource(std::string_view bucket, std::string_view key = {}, bool withKey = false) {
  std::string r;
  // The 2 covers both slashes, so the appends need no second allocation: "photos" and "a/b.jpg"
  // take 6 + 7 + 2 = 15 bytes for "/photos/a/b.jpg".
  r.reserve(bucket.size() + key.size() + 2);
  r.append("/").append(bucket);
  // A flag decides this rather than an empty key, so a key error with an empty key still reads
  // "/photos/" and not "/photos".
  if (withKey) r.append("/").append(key);
  return r;
}
}  // namespace

S3Error InvalidRequest(std::string message) { return make(400, "InvalidRequest", std::move(message)); }
S3Error InvalidBucketName(std::string message) { return make(400, "InvalidBucketName", std::move(message)); }
S3Error NoSuchBucket(std::string_view bucket) {
  return make(404, "NoSuchBucket", "bucket does not exist", bucketResource(bucket));
}
S3Error NoSuchKey(std::string_view bucket, std::string_view key) {
  return make(404, "NoSuchKey", "key does not exist", bucketResource(bucket, key, true));
}
S3Error BucketAlreadyExists(std::string_view bucket) {
  return make(409, "BucketAlreadyExists", "bucket already exists", bucketResource(bucket));
}
S3Error BucketNotEmpty(std::string_view bucket) {
  return make(409, "BucketNotEmpty", "the bucket you tried to delete is not empty", bucketResource(bucket));
}
S3Error InternalError(std::string message) { return make(500, "InternalError", std::move(message)); }
S3Error InvalidArgument(std::string message) { return make(400, "InvalidArgument", std::move(message)); }
S3Error InvalidRange(std::string_view bucket, std::string_view key) {
  return make(416, "InvalidRange", "the requested range is not satisfiable",
              bucketResource(bucket, key, true));
}
S3Error MalformedXML() {
  return make(400, "MalformedXML", "the XML you provided was not well-formed or did not validate");
}
S3Error BadDigest(std::string message) { return make(400, "BadDigest", std::move(message)); }
S3Error InvalidDigest(std::string message) { return make(400, "InvalidDigest", std::move(message)); }
S3Error IncompleteBody(std::string message) { return make(400, "IncompleteBody", std::move(message)); }
// The resource here is the bare upload id, not a "/bucket/key" path as in the bucket and key
// errors.
S3Error NoSuchUpload(std::string_view uploadId) {
  return make(404, "NoSuchUpload", "the specified multipart upload does not exist", std::string(uploadId));
}
S3Error InvalidPart(std::string message) { return make(400, "InvalidPart", std::move(message)); }
S3Error InvalidPartOrder() {
  return make(400, "InvalidPartOrder", "the list of parts was not in ascending order");
}
// S3 pairs this code with 400, not with HTTP's own 413.
S3Error EntityTooLarge(std::string message) { return make(400, "EntityTooLarge", std::move(message)); }
S3Error MetadataTooLarge() {
  return make(400, "MetadataTooLarge", "your metadata headers exceed the maximum allowed metadata size");
}
// The code sent to clients ends in "Error", unlike the function's name; clients match on the code,
// so the two must not be aligned.
S3Error KeyTooLong() { return make(400, "KeyTooLongError", "your key is too long"); }
S3Error NotImplemented(std::string message) { return make(501, "NotImplemented", std::move(message)); }
S3Error XAmzContentSHA256Mismatch() {
  return make(400, "XAmzContentSHA256Mismatch", "the provided x-amz-content-sha256 header does not match what was computed");
}
// The condition is the name of the failed header and ends the message: "If-Match" gives "... did
// not hold: If-Match". writeConditionError passes in the message of the failed write test.
S3Error PreconditionFailed(std::string condition) {
  return make(412, "PreconditionFailed", "at least one of the pre-conditions you specified did not hold: " +
                                             std::move(condition));
}
S3Error EntityTooSmall(std::string message) { return make(400, "EntityTooSmall", std::move(message)); }
S3Error ServiceUnavailable(std::string message) { return make(503, "ServiceUnavailable", std::move(message)); }

}  // namespace s3err
}  // namespace kivo::s3
