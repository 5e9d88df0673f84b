// Conversions between the store's records and their wire bodies, and the checks a
// version offered by a peer must pass before it reaches the store.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hlc/hlc.hpp"
#include "store/types.hpp"
#include "wire/bodies.hpp"

namespace kivo::replication {

wire::VersionMeta toMeta(const store::Version& v);
store::Version fromMeta(const wire::VersionMeta& m);
wire::BucketAnnounce bucketToWire(const store::BucketRecord& r);
store::BucketRecord bucketFromWire(const wire::BucketAnnounce& b);
wire::PurgeEntry purgeToWire(const store::PurgeRecord& r);
store::PurgeRecord purgeFromWire(std::string_view bucket, const wire::PurgeEntry& e);

// How far ahead of this node's physical time a peer's stamp may be.
inline constexpr std::int64_t maxFutureSkewMs = hlc::maxFutureSkewMs;
// The most metadata (user metadata and stored headers together) a version may carry.
inline constexpr std::size_t maxWireMetaBytes = 8 * 1024;

// Why a peer's version must be refused, or nothing when it may be applied. Ids are
// exactly 32 lowercase hex digits (blob files are named by id: an upper-case id would
// name another version's file on a case-insensitive file system); the content hash 64
// lowercase hex digits (empty only for a delete marker); the stamp in its canonical
// text and at most a day ahead of nowMs, so no peer can push the group's clocks into
// the future; the key within 1024 bytes of valid UTF-8; metadata bounded like S3's.
std::optional<std::string> checkOffer(const wire::VersionMeta& m, std::int64_t nowMs);
// The same for a peer's purge record: ids, stamp and key as for a version.
std::optional<std::string> checkPurge(std::string_view bucket, const wire::PurgeEntry& e, std::int64_t nowMs);

// Why a peer's bucket record must be refused, or nothing: each of its stamps (created,
// deleted, metadata) that is set is a valid stamp at most a day ahead of nowMs, like a
// version's.
std::optional<std::string> checkBucket(const wire::BucketAnnounce& b, std::int64_t nowMs);

}  // namespace kivo::replication
