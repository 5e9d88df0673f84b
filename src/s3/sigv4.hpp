// AWS Signature Version 4, the arithmetic: canonical requests, strings to sign, signing
// keys, signatures, the chunk and trailer signatures of streaming uploads, and
// presigned URLs. Nothing here reads a request or a clock: the S3 API's
// authentication (s3/auth.hpp) feeds it, and so can anything that needs to hand out
// a presigned link.
//
// Signatures are lower-case hex. Compare them with equalSignatures (constant time),
// never with ==.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::s3::sigv4 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view kStreamingPayloadTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
inline constexpr std::string_view kStreamingUnsignedTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
// The SHA-256 of nothing, in hex.
inline constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The credential scope: "<yyyymmdd>/<region>/<service>/aws4_request".
struct Scope {
  std::string date;  // yyyymmdd
  std::string region;
  std::string service;
  std::string str() const;
};

// A parsed "Credential=" value: "<access key>/<scope>". nullopt when malformed.
struct CredentialRef {
  std::string accessKey;
  Scope scope;
};
std::optional<CredentialRef> parseCredential(std::string_view v);

// URI encoding as SigV4 defines it: A-Z a-z 0-9 - . _ ~ stay, every other byte becomes
// %XX (upper-case hex); '/' stays when keepSlash.
std::string uriEncode(std::string_view s, bool keepSlash);

// The canonical query of a raw query string (as sent, without '?'): each name and value
// percent-decoded and encoded again, sorted by name then value, "name=value" joined by
// '&'. `skip` names a parameter left out (X-Amz-Signature of a presigned URL). nullopt
// for a malformed escape.
std::optional<std::string> canonicalQuery(std::string_view rawQuery, std::string_view skip = {});

// A header value as it is signed: leading and trailing spaces dropped, runs of spaces
// folded to one.
std::string canonicalHeaderValue(std::string_view v);

struct CanonicalInput {
  std::string_view method;
  std::string_view path;      // decoded; encoded once for signing (S3 does not double-encode)
  std::string_view rawQuery;  // as sent
  std::string_view skipQuery;  // a parameter left out of the canonical query
  // The signed headers in SignedHeaders order: lower-case names, each with all its
  // values joined by ','.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payloadHash;
};
// nullopt only for a malformed query escape.
std::optional<std::string> canonicalRequest(const CanonicalInput& in);

std::string stringToSign(std::string_view amzDate, const Scope& scope, std::string_view canonicalRequest);
// The signing key (raw bytes) of a secret for one scope.
std::string signingKey(std::string_view secret, const Scope& scope);
// hex(HMAC-SHA256(key, stringToSign)).
std::string sign(std::string_view signingKey, std::string_view stringToSign);

// The string to sign of one chunk of a STREAMING-AWS4-HMAC-SHA256-PAYLOAD body: it
// chains the previous signature (the request's for the first chunk).
std::string chunkStringToSign(std::string_view amzDate, const Scope& scope, std::string_view previousSignature,
                              std::string_view chunkSHA256Hex);
// The string to sign of the trailer block of a ...-PAYLOAD-TRAILER body; the hash is of
// the trailer lines "name:value\n".
std::string trailerStringToSign(std::string_view amzDate, const Scope& scope, std::string_view previousSignature,
                                 std::string_view trailerSHA256Hex);

// Constant-time equality of two signatures (the length is not secret).
bool equalSignatures(std::string_view a, std::string_view b);

// "yyyymmddThhmmssZ" of a time, and back (nullopt when malformed).
std::string amzDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view s);

// What a presigned URL needs.
struct PresignInput {
  std::string method = "GET";
  std::string host;  // the Host header the URL will be fetched with, "127.0.0.1:24420"
  std::string path;  // decoded, "/photos/a b.jpg"
  std::string accessKey;
  std::string secretKey;
  std::string region = "us-east-1";
  std::chrono::system_clock::time_point now;
  std::chrono::seconds expires{900};  // 1 s to 7 days
};
// The request target ("/photos/a%20b.jpg?X-Amz-Algorithm=...&X-Amz-Signature=...") of a
// presigned URL signed over the host header only, with an unsigned payload.
std::string presignTarget(const PresignInput& in);

}  // namespace kivo::s3::sigv4
