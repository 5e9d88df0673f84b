// Access keys on the S3 API: AWS Signature Version 4 verification of every request
// once at least one key is configured.
//
// Accepted forms: the Authorization header ("AWS4-HMAC-SHA256 Credential=...,
// SignedHeaders=..., Signature=...") with x-amz-date within 15 minutes of this clock,
// and presigned URLs (X-Amz-Algorithm ... X-Amz-Signature in the query) within their
// X-Amz-Expires. The payload named by x-amz-content-sha256 is held to its word: a hex
// digest is checked against the body at its end (XAmzContentSHA256Mismatch),
// UNSIGNED-PAYLOAD and STREAMING-UNSIGNED-PAYLOAD-TRAILER are taken as they are, and
// STREAMING-AWS4-HMAC-SHA256-PAYLOAD[-TRAILER] bodies have each chunk's signature (and
// the trailer's) checked as the chunk passes, before the store sees the end of the
// body, so a tampered upload never becomes a version.
//
// Refusals use the S3 codes clients know: AccessDenied (no signature, expired URL),
// InvalidAccessKeyId, SignatureDoesNotMatch (with the string to sign and the
// canonical request, so a client's author can see what differs),
// RequestTimeTooSkewed, AuthorizationHeaderMalformed,
// AuthorizationQueryParametersError. Signatures are compared in constant time, and
// no secret appears in any answer or log line.
//
// With no key configured the API stays open, as before keys existed.
//
// Thread-safety: the layer keeps no mutable state; AuthKeys' functions are called on
// request threads and must be safe to call concurrently. A body wrapper belongs to
// its request.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "s3/errors.hpp"
#include "s3/sigv4.hpp"

namespace kivo::s3 {

// Body faults found by the verifying body wrappers (the upload answers them).
inline const ErrorKind ErrChunkSignature{"s3: chunk signature does not match"};
inline const ErrorKind ErrContentSHA256{"s3: body does not match x-amz-content-sha256"};

struct AuthKeys {
  // True while verification is on (at least one key configured). Empty: never.
  std::function<bool()> required;
  // The secret key of an access key; nullopt for an unknown one.
  std::function<std::optional<std::string>(std::string_view accessKey)> secretOf;
  // The clock requests are held to; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// How far a request's date may be from this clock.
inline constexpr std::chrono::minutes kMaxClockSkew{15};

// What a verified request has proven, for the body checks that follow.
struct Verified {
  std::string accessKey;
  std::string payloadHash;  // x-amz-content-sha256 as signed (or UNSIGNED-PAYLOAD)
  std::string amzDate;
  sigv4::Scope scope;
  std::string signingKey;  // raw; chains the chunk signatures of a streaming body
  std::string signature;   // the request's (the seed of the chunk chain)
};

// Verifies the request's signature (header or query form); the answer to send when
// it fails. Does not read the body.
std::expected<Verified, S3Error> verifyRequest(const http::Request& r, const AuthKeys& keys);

// Puts the payload checks the signature promised around the request's body.
void guardBody(http::Request& r, const Verified& v);

// When guardBody set a check of the body against a signed hex x-amz-content-sha256 and
// nothing has read the body yet: turns that check off and returns the digest (lower
// case). The caller takes the duty over: it compares the digest with a SHA-256 of the
// same bytes that it computes anyway (the store's content hash) before anything
// becomes visible, so a large upload is hashed once, not twice. nullopt otherwise.
std::optional<std::string> takeSignedPayloadCheck(http::Request& r);

// The S3 answer to a body fault found by guardBody's wrappers; nullopt for others.
std::optional<S3Error> authBodyError(const Error& e);

// The layer: with keys required, refuses what verifyRequest refuses, then guards the
// body and passes the request on.
http::Handler S3Auth(AuthKeys keys, http::Handler next);

}  // namespace kivo::s3
