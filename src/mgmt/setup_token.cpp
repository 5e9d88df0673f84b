/*
 * Makes a new storage secret from random bytes, and checks one typed in by a user. Both sides
 * agree on 32 hex characters, the text form of 16 bytes.
 */
#include "mgmt/setup_token.hpp"

#include <openssl/rand.h>

#include <array>

#include "core/bytes.hpp"

namespace kivo::mgmt {

Result<std::string> generateStorageSecret() {
  std::array<unsigned char, 16> raw{};
  // RAND_bytes reports success only as 1; on any other result raw must not become a secret.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return fail("crypto/rand: random source failed");
  return bytes::hexLower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Status validateStorageSecret(std::string_view s) {
  // The size counts bytes, so 16 two-byte UTF-8 letters pass here and fail below at position 0.
  if (s.size() != 32) return fail("storage_secret must be 32 hex characters");
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) continue;
    // Name the offending byte so the user can find a typo, without echoing the rest.
    std::string why = "invalid byte ";
    // Printable ASCII without the space is quoted as typed; a space is shown as 0x20. Positions
    // count from 0.
    if (c >= 0x21 && c < 0x7f) {
      why += "'";
      why.push_back(static_cast<char>(c));
      why += "'";
    } else {
      why += "0x" + bytes::hexLower(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
    why += " at position " + std::to_string(i);
    return failWrap("storage_secret is not valid hex", Error(why));
  }
  return ok();
}

}  // namespace kivo::mgmt
