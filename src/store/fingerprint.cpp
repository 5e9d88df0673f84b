/*
 * Reduces ids to 64-bit fingerprints and prints sums of them as fixed-width hex, without shared
 * state.
 */
#include "store/fingerprint.hpp"

#include <openssl/sha.h>

#include <array>

namespace kivo::store {

std::uint64_t idFingerprint(std::string_view id) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), md.data());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | md[i];
  return v;
}

std::string fingerprintHex(std::uint64_t sum) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, so leading zeros stay: 255 gives 00000000000000ff.
  for (int i = 15; i >= 0; --i, sum >>= 4) out[i] = kHex[sum & 0xf];
  return out;
}

}  // namespace kivo::store
