/*
 * Computes digests and an HMAC through OpenSSL. Each Digest owns one context, set up for its
 * algorithm on construction, fed by update and closed by finish; sha256 and md5 run that sequence
 * in one call.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <utility>

namespace kivo::digest {

namespace {
EVP_MD_CTX* ctxOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Digest::Digest(Algorithm a) : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = a == Algorithm::SHA256 ? EVP_sha256() : a == Algorithm::SHA1 ? EVP_sha1() : EVP_md5();
  EVP_DigestInit_ex(ctxOf(ctx_), md, nullptr);
}

Digest::~Digest() { EVP_MD_CTX_free(ctxOf(ctx_)); }

// The source keeps a null context, which its destructor can free harmlessly but which update and
// finish cannot work on.
Digest::Digest(Digest&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Digest& Digest::operator=(Digest&& o) noexcept {
  // The swap hands the old context to the source, whose destructor frees it.
  std::swap(ctx_, o.ctx_);
  return *this;
}

void Digest::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctxOf(ctx_), data, n); }

std::string Digest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctxOf(ctx_), out, &len);
  // len is the algorithm's own size, 32 bytes for SHA-256, not the buffer's.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256(std::string_view data) {
  Digest d(Algorithm::SHA256);
  d.update(data);
  return d.finish();
}

std::string md5(std::string_view data) {
  Digest d(Algorithm::MD5);
  d.update(data);
  return d.finish();
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

}  // namespace kivo::digest
