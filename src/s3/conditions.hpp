// Conditional requests on objects: If-Match, If-None-Match, If-Modified-Since and
// If-Unmodified-Since on GET and HEAD, their x-amz-copy-source-if-* forms on CopyObject
// and UploadPartCopy (tested against the source), and If-Match / If-None-Match: * on PUT
// and CompleteMultipartUpload (tested against the key's current version inside the
// store's write transaction, so of two racing create-only writes exactly one succeeds).
//
// Reads are evaluated in the order HTTP gives (RFC 9110, 13.2.2), which is also S3's:
// If-Match, else If-Unmodified-Since; then If-None-Match, else If-Modified-Since. A date
// that does not parse is ignored, as HTTP says.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "s3/errors.hpp"
#include "store/types.hpp"

namespace kivo::s3 {

// The write conditions' failures, as the store hands them back.
inline const ErrorKind ErrPreconditionFailed{"s3: precondition failed"};
inline const ErrorKind ErrConditionNoObject{"s3: conditional write of a key with no object"};

struct Conditions {
  std::optional<std::string> ifMatch, ifNoneMatch;                  // the header values as sent
  std::optional<std::int64_t> ifModifiedSince, ifUnmodifiedSince;  // Unix seconds
};

// The four headers of a request: "If-Match" and so on when `prefix` is empty, else
// "<prefix>if-match" ("x-amz-copy-source-").
Conditions readConditions(const http::Request& r, std::string_view prefix = {});

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as Unix seconds.
std::optional<std::int64_t> parseHTTPDate(std::string_view s);

// Whether an If-Match / If-None-Match value names the ETag (stored unquoted): "*", or
// a comma-separated list of entity tags, quoted or not, weak or strong.
bool etagListMatches(std::string_view list, std::string_view etag);

enum class Verdict { Proceed, NotModified, PreconditionFailed };

// The outcome of read conditions for an existing object of that ETag and modification
// time (milliseconds; HTTP dates compare whole seconds).
Verdict evaluateRead(const Conditions& c, std::string_view etag, std::int64_t modifiedMs);

// The test a PUT or CompleteMultipartUpload puts on the key's current version: empty
// when the request has no write condition. If-None-Match takes only "*" (create only),
// as S3: any other value is NotImplemented. The test fails with ErrPreconditionFailed,
// or ErrConditionNoObject for If-Match on a key with no object.
std::expected<store::WriteCondition, S3Error> writeCondition(const http::Request& r);

// The S3 answer to a failed write condition; nullopt for any other error.
std::optional<S3Error> writeConditionError(const Error& e, std::string_view bucket, std::string_view key);

}  // namespace kivo::s3
