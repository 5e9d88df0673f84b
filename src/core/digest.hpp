// Digests over OpenSSL's EVP interface: SHA-256, SHA-1 and MD5, incremental or in one call,
// and HMAC-SHA-256. Results are raw bytes (bytes::hexLower for the hex form).
//
// Thread-safety: a Digest is used by one thread at a time; the functions are stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::digest {

enum class Algorithm { SHA256, SHA1, MD5 };

class Digest {
 public:
  explicit Digest(Algorithm a);
  ~Digest();
  Digest(Digest&& o) noexcept;
  Digest& operator=(Digest&& o) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest of everything given; call once.
  std::string finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

std::string sha256(std::string_view data);
std::string md5(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);

}  // namespace kivo::digest
