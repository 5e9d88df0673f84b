// Content checksums that S3 clients send with uploads: CRC32, CRC32C, CRC64/NVME,
// SHA-1, SHA-256 and MD5, computed incrementally. The checksum headers and trailers
// carry the digest bytes in strict standard base64 (bytes::base64Encode).
//
// Thread-safety: a Checksum is used by one thread at a time; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::s3 {

enum class ChecksumAlgorithm { CRC32, CRC32C, CRC64NVME, SHA1, SHA256, MD5 };

// "crc32", "crc32c", "crc64nvme", "sha1", "sha256" (lower case, as in the header names
// x-amz-checksum-<name>); "md5" is not a name clients use there and is not accepted.
std::optional<ChecksumAlgorithm> ChecksumAlgorithmFromName(std::string_view name);
std::string_view ChecksumAlgorithmName(ChecksumAlgorithm a);
// The digest length in bytes.
std::size_t ChecksumSize(ChecksumAlgorithm a);

class Checksum {
 public:
  static std::unique_ptr<Checksum> Make(ChecksumAlgorithm a);
  virtual ~Checksum() = default;
  virtual void Update(const void* data, std::size_t n) = 0;
  // The digest bytes (CRCs big-endian). Call once.
  virtual std::string Finish() = 0;
};

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t n);
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t n);
std::uint64_t Crc64Nvme(std::uint64_t crc, const void* data, std::size_t n);



}  // namespace kivo::s3
