/*
 * Builds authenticated frames and takes them apart again. Encoding sizes the buffer once, writes
 * type and payload, and seals last, because the MAC covers bytes that must already be in place.
 * Decode recomputes the MAC over the same bytes before it hands out the payload, and
 * DecodeBlobChunk then splits that payload at fixed offsets. Decoded spans point into the caller's
 * buffer, which has to outlive them.
 */
#include "wire/frame.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>

#include <array>
#include <cstring>

#include "core/bytes.hpp"
#include "core/text.hpp"

namespace kivo::wire {

std::array<std::uint8_t, macLen> mac(std::string_view secret, Type type, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, macLen> out{};
  // One-shot HMAC over two pieces: the type byte, then the payload.
  // Fetched once: the algorithm lookup costs more than a chunk's HMAC.
  static EVP_MAC* const m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the terminated string. The parameter only points at digest, so
  // that array must live until EVP_MAC_init has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  std::size_t n = 0;
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params);
  EVP_MAC_update(ctx, &type, 1);
  // An empty span may carry a null pointer; the MAC then covers the type byte alone.
  if (!payload.empty()) EVP_MAC_update(ctx, payload.data(), payload.size());
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

namespace {

// Writes the MAC of a frame whose type and payload are already in place.
void seal(std::string_view secret, Bytes& f) {
  auto m = mac(secret, f[0], std::span<const std::uint8_t>(f).subspan(headerLen));
  std::memcpy(f.data() + 1, m.data(), macLen);
}

}  // namespace

Bytes Encode(std::string_view secret, Type type, std::span<const std::uint8_t> payload) {
  Bytes f(headerLen + payload.size());
  f[0] = type;
  if (!payload.empty()) std::memcpy(f.data() + headerLen, payload.data(), payload.size());
  seal(secret, f);
  return f;
}

Bytes Encode(std::string_view secret, Type type, std::string_view payload) {
  return Encode(secret, type,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

Result<Decoded> Decode(std::string_view secret, std::span<const std::uint8_t> frame) {
  if (frame.size() < headerLen) return fail(ErrShortFrame);
  auto payload = frame.subspan(headerLen);
  auto m = mac(secret, frame[0], payload);
  if (CRYPTO_memcmp(m.data(), frame.data() + 1, macLen) != 0) return fail(ErrBadMAC);
  return Decoded{frame[0], payload};
}

Result<Bytes> EncodeBlobChunk(std::string_view secret, std::string_view contentHashHex, std::uint32_t seq,
                              std::span<const std::uint8_t> data) {
  auto raw = bytes::hexDecode(text::asciiLower(contentHashHex));
  // The copy below reads exactly 32 bytes, so valid but short hex must stop here: 62 digits decode
  // to 31 bytes.
  if (!raw || raw->size() != 32) return fail("wire: bad content_hash " + text::goQuoted(contentHashHex));
  // Built in place: the data is copied once, into the frame.
  Bytes f(headerLen + blobHeaderLen + data.size());
  f[0] = TypeBlobChunk;
  std::uint8_t* payload = f.data() + headerLen;
  std::memcpy(payload, raw->data(), 32);
  // Shifts give the same bytes on any host: seq 258 (0x00000102) is written as 00 00 01 02.
  payload[32] = static_cast<std::uint8_t>(seq >> 24);
  payload[33] = static_cast<std::uint8_t>(seq >> 16);
  payload[34] = static_cast<std::uint8_t>(seq >> 8);
  payload[35] = static_cast<std::uint8_t>(seq);
  if (!data.empty()) std::memcpy(payload + blobHeaderLen, data.data(), data.size());
  seal(secret, f);
  return f;
}

Result<BlobChunk> DecodeBlobChunk(std::span<const std::uint8_t> payload) {
  // Exactly 36 bytes (32 of hash, 4 of seq) pass and give empty data.
  if (payload.size() < blobHeaderLen) return fail(ErrShortFrame);
  BlobChunk c;
  c.contentHash = bytes::hexLower(std::string_view(reinterpret_cast<const char*>(payload.data()), 32));
  // Each byte is widened before its shift; as a plain int, 0x80 shifted left by 24 would not fit.
  c.seq = std::uint32_t(payload[32]) << 24 | std::uint32_t(payload[33]) << 16 | std::uint32_t(payload[34]) << 8 |
          std::uint32_t(payload[35]);
  c.data = payload.subspan(blobHeaderLen);
  return c;
}

}  // namespace kivo::wire
