/*
 * Computes the checksums behind the Checksum interface, by table lookup for the CRCs and through
 * digest::Digest for the rest. Checksum::Make picks the class for an algorithm, callers feed it
 * with Update and then take raw digest bytes from Finish. The CRC classes keep just a running
 * value and pass it through the free functions, which can also be called directly. The lookup
 * tables are constants built during compilation, so nothing is set up at run time.
 */
#include "s3/checksum.hpp"

#include "core/bytes.hpp"
#include "core/digest.hpp"

#include <array>

namespace kivo::s3 {

namespace {

// Slicing-by-8 tables of a reflected 32-bit CRC polynomial.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeCrc32Tables(std::uint32_t poly) {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight shifts fold one byte in, low bit first. For i = 128, seven shifts bring the set bit
    // down to 1 and the eighth yields poly itself, so t[0][128] == poly.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[0][i] = c;
  }
  // t[s][i] is the effect of byte i followed by s zero bytes. Each entry is derived from t[s - 1]
  // and t[0], so t[0] must be complete first.
  for (std::size_t i = 0; i < 256; ++i)
    for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}
constexpr auto kCrc32c = makeCrc32Tables(0x82F63B78u);
constexpr auto kCrc32 = makeCrc32Tables(0xEDB88320u);

using Crc32Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Takes and returns the finished CRC, undoing the inversion on entry and redoing it on exit. That
// lets a result be passed back in to continue over the next piece, with 0 as the start value.
std::uint32_t crc32Sliced(const Crc32Tables& t, std::uint32_t crc, const void* data, std::size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (n >= 8) {
    // Assembled with shifts, so the result depends on neither host byte order nor alignment of
    // data.
    std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                              static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    // The table index is the number of bytes that still follow in the block: p[0] has seven after
    // it and uses t[7], p[7] uses t[0].
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

constexpr std::array<std::uint64_t, 256> makeCrc64Table() {
  std::array<std::uint64_t, 256> t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x9A6C9329AC4BC9B5ull : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrc64 = makeCrc64Table();

// Writes the low byte last: 0x01020304 with bytes = 4 gives 01 02 03 04. bytes may not exceed 8,
// since a shift by 64 is undefined.
std::string bigEndian(std::uint64_t v, std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

class Crc32Sum : public Checksum {
 public:
  void Update(const void* data, std::size_t n) override { crc_ = Crc32(crc_, data, n); }
  std::string Finish() override { return bigEndian(crc_, 4); }

 private:
  // Also the CRC of empty input, so Finish without an Update gives four zero bytes.
  std::uint32_t crc_ = 0;
};

class Crc32cSum : public Checksum {
 public:
  void Update(const void* data, std::size_t n) override { crc_ = Crc32c(crc_, data, n); }
  std::string Finish() override { return bigEndian(crc_, 4); }

 private:
  std::uint32_t crc_ = 0;
};

class Crc64Sum : public Checksum {
 public:
  void Update(const void* data, std::size_t n) override { crc_ = Crc64Nvme(crc_, data, n); }
  std::string Finish() override { return bigEndian(crc_, 8); }

 private:
  std::uint64_t crc_ = 0;
};

// Unlike the CRC classes, whose Finish merely reads crc_, this one hands Finish to the digest, so
// the call-once rule matters here.
class EvpSum : public Checksum {
 public:
  explicit EvpSum(digest::Algorithm a) : d_(a) {}
  void Update(const void* data, std::size_t n) override { d_.update(data, n); }
  std::string Finish() override { return d_.finish(); }

 private:
  digest::Digest d_;
};


}  // namespace

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t n) {
  return crc32Sliced(kCrc32c, crc, data, n);
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t n) { return crc32Sliced(kCrc32, crc, data, n); }

// The same inversion on entry and exit as crc32Sliced, so results chain alike, but with one table
// and one byte per step.
std::uint64_t Crc64Nvme(std::uint64_t crc, const void* data, std::size_t n) {
  auto p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (n--) crc = (crc >> 8) ^ kCrc64[(crc ^ *p++) & 0xFF];
  return ~crc;
}

// The comparison is exact, so callers must lower-case the name first. MD5 does not round-trip:
// ChecksumAlgorithmName gives "md5", which yields nullopt here.
std::optional<ChecksumAlgorithm> ChecksumAlgorithmFromName(std::string_view name) {
  if (name == "crc32") return ChecksumAlgorithm::CRC32;
  if (name == "crc32c") return ChecksumAlgorithm::CRC32C;
  if (name == "crc64nvme") return ChecksumAlgorithm::CRC64NVME;
  if (name == "sha1") return ChecksumAlgorithm::SHA1;
  if (name == "sha256") return ChecksumAlgorithm::SHA256;
  return std::nullopt;
}

std::string_view ChecksumAlgorithmName(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::CRC32: return "crc32";
    case ChecksumAlgorithm::CRC32C: return "crc32c";
    case ChecksumAlgorithm::CRC64NVME: return "crc64nvme";
    case ChecksumAlgorithm::SHA1: return "sha1";
    case ChecksumAlgorithm::SHA256: return "sha256";
    case ChecksumAlgorithm::MD5: return "md5";
  }
  return "";
}

// The CRC sizes must agree with the widths the classes above pass to bigEndian.
std::size_t ChecksumSize(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::CRC32:
    case ChecksumAlgorithm::CRC32C: return 4;
    case ChecksumAlgorithm::CRC64NVME: return 8;
    case ChecksumAlgorithm::SHA1: return 20;
    case ChecksumAlgorithm::SHA256: return 32;
    case ChecksumAlgorithm::MD5: return 16;
  }
  return 0;
}

// Null results only from a value outside the enum. A new enumerator needs a case here and in the
// two switches above.
std::unique_ptr<Checksum> Checksum::Make(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::CRC32: return std::make_unique<Crc32Sum>();
    case ChecksumAlgorithm::CRC32C: return std::make_unique<Crc32cSum>();
    case ChecksumAlgorithm::CRC64NVME: return std::make_unique<Crc64Sum>();
    case ChecksumAlgorithm::SHA1: return std::make_unique<EvpSum>(digest::Algorithm::SHA1);
    case ChecksumAlgorithm::SHA256: return std::make_unique<EvpSum>(digest::Algorithm::SHA256);
    case ChecksumAlgorithm::MD5: return std::make_unique<EvpSum>(digest::Algorithm::MD5);
  }
  return nullptr;
}

}  // namespace kivo::s3
