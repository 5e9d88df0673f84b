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
#include "signaling/token.hpp"

namespace kivo::mgmt {

// The token's claims are read by the same reader the signaling link and kivo-signal
// use: errors "not a valid JWT", "base64 decode: <why>", "json decode: <why>".
using signaling::parseTokenClaims;
using signaling::TokenClaims;

// 16 bytes from the cryptographic random source as 32 lowercase hex characters.
Result<std::string> generateStorageSecret();

// Checks an already trimmed and lower-cased secret. The error text is shown to the
// user as it stands: "storage_secret must be 32 hex characters" or
// "storage_secret is not valid hex: <why>". The error never repeats the secret.
Status validateStorageSecret(std::string_view s);

}  // namespace kivo::mgmt
