// XML output of the S3 API: a small one-line writer with the escaping S3 clients
// expect, the time and URL forms used inside the documents, and the documents
// themselves (bucket and object listings, multipart, copy, multi-delete, location).
//
// Every document is returned without the XML declaration line, which the response
// writer adds. Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::s3 {

inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Escapes text for element content and attribute values: & < > " ' tab, line feed and
// carriage return become references (" as &#34;). Characters XML 1.0 cannot carry (most
// control characters) and invalid UTF-8 become U+FFFD.
std::string XmlEscape(std::string_view text);

// Builds one XML document on one line.
class XmlWriter {
 public:
  void open(std::string_view name, std::string_view xmlns = {});
  void close(std::string_view name);
  void element(std::string_view name, std::string_view text);
  void element(std::string_view name, std::int64_t value);
  void boolean(std::string_view name, bool value) { element(name, value ? "true" : "false"); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// An ETag as sent: the hex digest in double quotes.
std::string Quoted(std::string_view etag);

// Milliseconds since the Unix epoch as RFC 3339 in UTC: 2023-11-14T22:13:20.123Z, the
// fraction without trailing zeros and left out when zero.
std::string FormatRFC3339Millis(std::int64_t ms);
// Milliseconds since the Unix epoch as an HTTP date: Tue, 14 Nov 2023 22:13:20 GMT.
std::string FormatHTTPDate(std::int64_t ms);

// Percent-encoding for encoding-type=url listings: everything but unreserved
// characters and "/" becomes %XX (so "+" and " " survive clients that decode "+").
std::string S3UrlEncode(std::string_view text);

// ---- Documents ----

struct BucketEntry {
  std::string name;
  std::int64_t createdWallMs = 0;
  std::string bucketId, sortKey, icon, label;  // each left out when empty
};
std::string ListAllMyBucketsResultXml(const std::vector<BucketEntry>& buckets);

struct ObjectEntry {
  std::string key;
  std::int64_t lastModifiedMs = 0;
  std::string etag;  // unquoted
  std::int64_t size = 0;
};

struct ListObjectsDoc {
  int listType = 2;  // 2: ListObjectsV2, 1: ListObjects (marker form)
  std::string name;
  std::string prefix;
  std::string delimiter;
  std::optional<std::string> startAfter;         // v2, echoed when sent
  std::optional<std::string> continuationToken;  // v2, echoed when sent
  std::string marker;                            // v1
  int maxKeys = 1000;
  bool encodeUrl = false;
  bool isTruncated = false;
  std::string nextContinuationToken;  // v2, when truncated
  std::string nextMarker;             // v1, when truncated
  std::vector<ObjectEntry> contents;
  std::vector<std::string> commonPrefixes;
};
std::string ListBucketResultXml(const ListObjectsDoc& doc);

// One entry of a version listing: a version, or a delete marker (no ETag or size).
struct VersionEntry {
  std::string key;
  std::string versionID;
  bool isLatest = false;
  bool deleteMarker = false;
  std::int64_t lastModifiedMs = 0;
  std::string etag;  // unquoted
  std::int64_t size = 0;
};

struct ListVersionsDoc {
  std::string name;
  std::string prefix;
  std::string delimiter;
  std::string keyMarker;
  std::string versionIDMarker;
  int maxKeys = 1000;
  bool encodeUrl = false;
  bool isTruncated = false;
  std::string nextKeyMarker;        // when truncated
  std::string nextVersionIDMarker;  // when truncated inside a key's history
  std::vector<VersionEntry> entries;
  std::vector<std::string> commonPrefixes;
};
std::string ListVersionsResultXml(const ListVersionsDoc& doc);

std::string LocationConstraintXml();
// GET ?versioning: every bucket keeps versions, always.
std::string VersioningConfigurationXml();

std::string InitiateMultipartUploadResultXml(std::string_view bucket, std::string_view key,
                                             std::string_view uploadId);
std::string CompleteMultipartUploadResultXml(std::string_view location, std::string_view bucket,
                                             std::string_view key, std::string_view etag);

struct PartEntry {
  int partNumber = 0;
  std::int64_t lastModifiedMs = 0;
  std::string etag;  // unquoted
  std::int64_t size = 0;
};
struct ListPartsDoc {
  std::string bucket, key, uploadId;
  int partNumberMarker = 0;
  int nextPartNumberMarker = 0;
  int maxParts = 1000;
  bool isTruncated = false;
  std::vector<PartEntry> parts;
};
std::string ListPartsResultXml(const ListPartsDoc& doc);

struct UploadEntry {
  std::string key, uploadId;
  std::int64_t initiatedMs = 0;
};
struct ListUploadsDoc {
  std::string bucket, prefix, keyMarker, uploadIdMarker;
  std::string nextKeyMarker, nextUploadIdMarker;
  int maxUploads = 1000;
  bool isTruncated = false;
  std::vector<UploadEntry> uploads;
};
std::string ListMultipartUploadsResultXml(const ListUploadsDoc& doc);

// CopyObjectResult (part = false) or CopyPartResult (part = true).
std::string CopyResultXml(bool part, std::int64_t lastModifiedMs, std::string_view etag);

struct DeletedEntry {
  std::string key;
  std::string versionId;              // left out when empty
  bool deleteMarker = false;          // DeleteMarker true and DeleteMarkerVersionId
  std::string deleteMarkerVersionId;  // left out when empty
};
struct DeleteErrorEntry {
  std::string key, versionId, code, message;
};
std::string DeleteResultXml(const std::vector<DeletedEntry>& deleted, const std::vector<DeleteErrorEntry>& errors);

}  // namespace kivo::s3
