/*
 * Makes a storage secret from random bytes and checks a given one, first its length and then each
 * byte up to the first bad one.
 */
#include "handlers/setup_token.hpp"

#include <openssl/rand.h>

#include <array>

namespace kivo::handlers {

Result<std::string> generateStorageSecret() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return fail("crypto/rand: random source failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : raw) {
    // High half first: byte 0x3a becomes "3a".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

Status validateStorageSecret(std::string_view s) {
  if (s.size() != 32) return fail("storage_secret must be 32 hex characters");
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hex) continue;
    // Name the offending byte so the user can find a typo, without echoing the rest.
    std::string why = "invalid byte ";
    // Visible ASCII is quoted as it is, such as 'g'; a space, control or non-ASCII byte would be
    // unclear in a message, so a space shows as 0x20.
    if (c >= 0x21 && c < 0x7f) {
      why += "'";
      why.push_back(static_cast<char>(c));
      why += "'";
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      why += "0x";
      why.push_back(digits[c >> 4]);
      why.push_back(digits[c & 0x0f]);
    }
    // Positions count from zero.
    why += " at position " + std::to_string(i);
    return failWrap("storage_secret is not valid hex", Error(why));
  }
  return ok();
}

}  // namespace kivo::handlers
