// Setup tokens: three-segment compact JSON Web Tokens (header.payload.signature).
//
// A node only reads the payload's claims (parseTokenClaims); it cannot check the
// signature because it never holds the signaling server's secret. The signaling
// server mints and verifies HS256 tokens with the helpers below, so both sides agree
// on the encoding.
//
// Thread-safety: all functions are pure or use only thread-safe OpenSSL calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.hpp"

namespace kivo::signaling {

// base64url without padding (RFC 4648 section 5).
std::string base64urlEncode(std::string_view data);
// Strict decoding: the URL-safe alphabet only, no "=" padding. Line feeds and carriage
// returns are skipped. The error names the offset of the first illegal byte.
Result<std::string> base64urlDecode(std::string_view text);

// HMAC-SHA-256 of data under key (32 raw bytes).
std::string hmacSHA256(std::string_view key, std::string_view data);
// Compares in time independent of where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// What a node reads out of a setup token. A claim that is absent or has another JSON
// type leaves its field empty (text) or 0 (number); device_type is truncated toward zero.
struct TokenClaims {
  std::string nodeID;        // "node_id"
  std::string signalingURL;  // "signaling_url"
  std::string deviceName;    // "device_name"
  std::int64_t deviceType = 0;  // "device_type"
};

// Reads the payload of a token without checking header or signature. Errors:
// "not a valid JWT", "base64 decode: ...", "json decode: ...".
Result<TokenClaims> parseTokenClaims(std::string_view token);

// Signs the payload object as an HS256 token under secret.
std::string mintHS256(const boost::json::object& payload, std::string_view secret);

// Checks that token is a three-segment HS256 token signed under secret and returns its
// payload object. Only "alg":"HS256" is accepted (never "none"); a token whose "exp"
// claim (seconds since the epoch) has passed is refused.
Result<boost::json::object> verifyHS256(std::string_view token, std::string_view secret);

}  // namespace kivo::signaling
