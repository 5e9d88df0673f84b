// The JSON bodies of replication frames. Members are written in a fixed order;
// "omitempty" members are left out when empty, zero or false. Parsing is lenient the
// way peers of other versions need: unknown members are ignored and absent ones read as
// empty, zero or false; a member of the wrong JSON type makes the body invalid.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::wire {

// One object version as it travels between nodes (types 3 and 5).
struct VersionMeta {
  std::string bucket;  // the bucket's id, not its name
  std::string key;
  std::string version_id;
  std::string hlc;
  std::string author_node;
  std::string content_hash;  // empty for a delete marker
  std::int64_t size = 0;
  std::string content_type;
  std::string etag;
  bool deleted = false;
  std::vector<std::string> predecessor;  // written as null when empty
  std::int64_t created_wall = 0;
  // The version's user metadata and stored headers; omitted when empty. Peers that do
  // not know the member ignore it.
  std::map<std::string, std::string> meta;
  // The content itself, base64, in answers to a want that accepts small contents inline
  // (VersionWant::inline_max); omitted when empty.
  std::string data;
};

// Versions answering a want, many to a frame (TypeVersionBatch), in order.
struct VersionBatch {
  std::vector<VersionMeta> versions;
};

struct VersionRef {
  std::string key;
  std::string version_id;
};

struct VersionWant {
  std::string bucket;
  std::vector<VersionRef> versions;
  // The largest content the asker takes inside the answer (VersionMeta::data) rather
  // than by blob request; omitempty. Peers that do not know it answer without contents.
  std::int64_t inline_max = 0;
};

struct BlobRequest {
  std::string content_hash;
  std::int64_t offset = 0;  // omitempty
};

struct BlobEnd {
  std::string content_hash;
};

struct VersionAck {
  std::string bucket;
  std::string key;
  std::string version_id;
  bool accepted = false;
  std::string reason;  // omitempty
};

struct ShardDigest {
  std::string shard;
  std::string digest;
  std::int64_t count = 0;
};

// The purge records of a bucket in a word (see PurgeRecords).
struct PurgeSummary {
  std::int64_t count = 0;
  std::string digest;  // SHA-256 over the purged version ids, ascending; empty when none
};

struct Digest {
  std::string bucket;
  std::vector<ShardDigest> shards;
  // Sent by peers that keep purge records, always (also when they hold none); absent
  // from a peer that does not know them, which then gets no records pushed.
  std::optional<PurgeSummary> purges;
  // True from a peer that answers range drills (types 15 and 16); omitempty. A peer
  // that does not know the member ignores it and is drilled by shard as ever.
  bool ranges = false;
};

// A run of a bucket's version ids in text order: lo <= id < hi (hi empty: no upper end).
struct IdRange {
  std::string lo;
  std::string hi;
  // Asks for the run's refs at once rather than its parts (the asker holds nothing
  // there, so comparing parts would only cost more rounds); omitempty.
  bool list = false;
};

// Type 15: "describe your versions in these runs".
struct RangeDrill {
  std::string bucket;
  std::vector<IdRange> ranges;
};

// One part of the answer: a run with its count and fingerprint, or, when `listed`, the
// refs it holds (a long run's refs span several parts, each within its frame).
struct RangePart {
  std::string lo;
  std::string hi;
  std::int64_t count = 0;
  std::string fp;  // omitempty
  bool listed = false;  // written as the presence of "refs"
  std::vector<VersionRef> refs;
  // A listing stopped at hi: [hi, until) holds more, asked for with another drill once
  // these are in (until empty: no upper end). omitempty, both.
  bool more = false;
  std::string until;
};

// Type 16: the answer to a RangeDrill, split over as many frames as needed.
struct RangeParts {
  std::string bucket;
  std::vector<RangePart> parts;
};

struct DigestDrill {
  std::string bucket;
  std::vector<std::string> shards;
};

struct DigestRefs {
  std::string bucket;
  std::string shard;
  std::vector<VersionRef> refs;
};

// Permanent deletes of versions (type 14): each removes that version (or delete marker)
// of the bucket for good, and the receiver never stores it again.
struct PurgeEntry {
  std::string key;
  std::string version_id;
  std::string hlc;                       // stamp of the purge
  std::string author_node;               // node that made it
  std::vector<std::string> predecessor;  // the purged version's own; omitempty
};

struct PurgeRecords {
  std::string bucket;
  std::vector<PurgeEntry> records;
};

struct BucketAnnounce {
  std::string bucket_id;
  std::string name;
  std::string created_hlc;
  std::string author_node;
  bool deleted = false;
  std::string deleted_hlc;  // omitempty
  std::int64_t created_wall = 0;
  std::string icon;      // omitempty
  std::string label;     // omitempty
  std::string meta_hlc;  // omitempty
  // The bucket's own retention rule (changes with meta_hlc); omitted when unset, and
  // ignored by peers that keep none.
  std::optional<std::int64_t> retention_days = std::nullopt;      // omitempty
  std::optional<std::int64_t> retention_versions = std::nullopt;  // omitempty
};

std::string toJSON(const VersionMeta& v);
std::string toJSON(const VersionWant& v);
std::string toJSON(const BlobRequest& v);
std::string toJSON(const BlobEnd& v);
std::string toJSON(const VersionAck& v);
std::string toJSON(const Digest& v);
std::string toJSON(const DigestDrill& v);
std::string toJSON(const DigestRefs& v);
std::string toJSON(const BucketAnnounce& v);
std::string toJSON(const PurgeRecords& v);
std::string toJSON(const RangeDrill& v);
std::string toJSON(const RangeParts& v);

// Each returns nothing when the payload is not a valid body of its type.
std::optional<VersionMeta> parseVersionMeta(std::span<const std::uint8_t> payload);
std::optional<VersionWant> parseVersionWant(std::span<const std::uint8_t> payload);
std::optional<BlobRequest> parseBlobRequest(std::span<const std::uint8_t> payload);
std::optional<BlobEnd> parseBlobEnd(std::span<const std::uint8_t> payload);
std::optional<VersionAck> parseVersionAck(std::span<const std::uint8_t> payload);
std::optional<Digest> parseDigest(std::span<const std::uint8_t> payload);
std::optional<DigestDrill> parseDigestDrill(std::span<const std::uint8_t> payload);
std::optional<DigestRefs> parseDigestRefs(std::span<const std::uint8_t> payload);
std::optional<BucketAnnounce> parseBucketAnnounce(std::span<const std::uint8_t> payload);
std::optional<PurgeRecords> parsePurgeRecords(std::span<const std::uint8_t> payload);
std::optional<RangeDrill> parseRangeDrill(std::span<const std::uint8_t> payload);
std::optional<RangeParts> parseRangeParts(std::span<const std::uint8_t> payload);
std::optional<VersionBatch> parseVersionBatch(std::span<const std::uint8_t> payload);

// The VersionBatch body made of records already written (toJSON of each VersionMeta).
std::string versionBatchJSON(std::span<const std::string> metaJSON);

// The JSON size of one VersionRef inside a list (with its separating comma), for
// splitting lists below MaxFrameSize.
std::size_t refJSONSize(const VersionRef& r);
// The same for one PurgeEntry.
std::size_t purgeJSONSize(const PurgeEntry& e);
// The same for one IdRange and one RangePart.
std::size_t rangeJSONSize(const IdRange& r);
std::size_t partJSONSize(const RangePart& p);

}  // namespace kivo::wire
