// Replication frames: one frame per data-channel message.
//
//   offset 0   type (1 byte)
//   offset 1   HMAC-SHA-256 of the type byte followed by the payload (32 bytes),
//              keyed with the pair key (the ASCII pairing secret, not hex-decoded)
//   offset 33  payload: JSON for every type but TypeBlobChunk
//
// The data channel keeps message boundaries, so a frame has no length, version or
// sequence field. The MAC proves the frame comes from the paired peer unaltered; nothing
// is encrypted here (the channel itself is DTLS).
//
// Thread-safety: stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kivo::wire {

using Type = std::uint8_t;
inline constexpr Type TypeHello = 1;
inline constexpr Type TypeHelloAck = 2;
inline constexpr Type TypeVersionAnnounce = 3;
inline constexpr Type TypeVersionWant = 4;
inline constexpr Type TypeVersionMeta = 5;
inline constexpr Type TypeBlobRequest = 6;
inline constexpr Type TypeBlobChunk = 7;
inline constexpr Type TypeBlobEnd = 8;
inline constexpr Type TypeVersionAck = 9;
inline constexpr Type TypeDigest = 10;
inline constexpr Type TypeDigestDrill = 11;
inline constexpr Type TypeDigestRefs = 12;
inline constexpr Type TypeBucketAnnounce = 13;
// Purge records (PurgeRecords). An extension: a peer that does not know the type
// ignores the frame, as it ignores every unknown type.
inline constexpr Type TypePurge = 14;
// Range reconciliation (RangeDrill, RangeParts). Sent only to a peer whose digest said
// it speaks them ("ranges"), so a peer without them never receives either type.
inline constexpr Type TypeRangeDrill = 15;
inline constexpr Type TypeRangeParts = 16;
// Versions answering a want, many to a frame (VersionBatch, its JSON compressed with
// wire::deflate). Sent only to a peer whose want took inline contents ("inline_max"),
// which came with it, so a peer without it never receives the type.
inline constexpr Type TypeVersionBatch = 17;

inline constexpr std::size_t macLen = 32;
inline constexpr std::size_t headerLen = 1 + macLen;
inline constexpr std::size_t blobHeaderLen = 36;
inline constexpr std::size_t DefaultChunkSize = 16384;
// The largest data-channel message (the SCTP association's default); a larger frame
// cannot be sent, so lists are split to stay below it.
inline constexpr std::size_t MaxFrameSize = 65536;

inline const ErrorKind ErrShortFrame{"wire: short frame"};
inline const ErrorKind ErrBadMAC{"wire: authentication failed"};

using Bytes = std::vector<std::uint8_t>;

// HMAC-SHA-256 keyed with secret over the type byte, then payload.
std::array<std::uint8_t, macLen> mac(std::string_view secret, Type type, std::span<const std::uint8_t> payload);

Bytes Encode(std::string_view secret, Type type, std::span<const std::uint8_t> payload);
Bytes Encode(std::string_view secret, Type type, std::string_view payload);

struct Decoded {
  Type type = 0;
  std::span<const std::uint8_t> payload;  // a view into the frame
};
// ErrShortFrame below 33 bytes; ErrBadMAC when the MAC does not match (compared in
// constant time).
Result<Decoded> Decode(std::string_view secret, std::span<const std::uint8_t> frame);

// A TypeBlobChunk frame: the raw 32-byte content hash, the big-endian sequence number,
// then data. contentHashHex may use either letter case; anything but 64 hex digits
// fails with "wire: bad content_hash \"...\"".
Result<Bytes> EncodeBlobChunk(std::string_view secret, std::string_view contentHashHex, std::uint32_t seq,
                              std::span<const std::uint8_t> data);

struct BlobChunk {
  std::string contentHash;  // 64 lowercase hex
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> data;  // a view into the payload
};
// Takes the payload Decode returned. ErrShortFrame below 36 bytes.
Result<BlobChunk> DecodeBlobChunk(std::span<const std::uint8_t> payload);

}  // namespace kivo::wire
