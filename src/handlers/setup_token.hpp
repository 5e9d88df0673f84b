// First-time setup helpers: reading the signaling token's claims and making or
// checking the storage secret.
//
// The node never verifies the token's signature (it has no key; the signaling
// server judges the token). It only reads the payload for the node's identity and
// the signaling address. The storage secret is 32 lowercase hex characters whose
// text bytes are used as-is by the pairing handshake.
//
// Thread-safety: every function is pure or uses only the thread-safe OpenSSL
// random source; all may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::handlers {

// What the node reads from the token payload. A claim that is absent or of another
// JSON type leaves its field empty / 0.
struct TokenClaims {
  std::string nodeID;        // "node_id"
  std::string signalingURL;  // "signaling_url"
  std::string deviceName;    // "device_name"
  std::int64_t deviceType = 0;  // "device_type", a JSON number truncated toward zero
};

// Splits a three-segment compact JWT and decodes its payload. Errors: "not a valid
// JWT", "base64 decode: <why>", "json decode: <why>".
Result<TokenClaims> parseTokenClaims(std::string_view token);

// Decodes unpadded base64url (RFC 4648 section 5). '=' and any byte outside the
// URL-safe alphabet are refused with "illegal base64 data at input byte N".
Result<std::string> base64URLDecode(std::string_view in);

// 16 bytes from the cryptographic random source as 32 lowercase hex characters.
Result<std::string> generateStorageSecret();

// Checks an already trimmed and lower-cased secret. The error text is shown to the
// user as it stands: "storage_secret must be 32 hex characters" or
// "storage_secret is not valid hex: <why>". The error never repeats the secret.
Status validateStorageSecret(std::string_view s);

}  // namespace kivo::handlers
