/*
 * Translates versions, bucket records and purge records between their store and wire forms, and
 * tests what a peer sends. The conversions copy values without judging them, so a check has to run
 * on the wire form before its converted record is used. Each check stops at the first rule broken
 * and returns the reason as text, or nothing when all rules hold. The caller passes in the current
 * time, and no state is kept between calls.
 */
#include "replication/convert.hpp"

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "hlc/hlc.hpp"

namespace kivo::replication {

wire::VersionMeta toMeta(const store::Version& v) {
  // The values are positional, so they must stay in the member order of wire::VersionMeta. The
  // closing {} leaves the last member at its empty value, and fromMeta does not read that member
  // back.
  return wire::VersionMeta{v.Bucket,      v.Key,  v.VersionID, v.HLC,         v.AuthorNode,
                           v.ContentHash, v.Size, v.ContentType, v.ETag,      v.Deleted,
                           v.Predecessor, v.CreatedWall, v.Meta, {}};
}

store::Version fromMeta(const wire::VersionMeta& m) {
  store::Version v;
  v.Bucket = m.bucket;
  v.Key = m.key;
  v.VersionID = m.version_id;
  v.HLC = m.hlc;
  v.AuthorNode = m.author_node;
  v.ContentHash = m.content_hash;
  v.Size = m.size;
  v.ContentType = m.content_type;
  v.ETag = m.etag;
  v.Deleted = m.deleted;
  v.Predecessor = m.predecessor;
  v.CreatedWall = m.created_wall;
  v.Meta = store::UserMeta(m.meta.begin(), m.meta.end());
  return v;
}

wire::BucketAnnounce bucketToWire(const store::BucketRecord& r) {
  // Retention is flattened into two separate members on the wire; bucketFromWire groups them into
  // a BucketRetention again.
  return wire::BucketAnnounce{r.BucketID,   r.Name,        r.CreatedHLC, r.AuthorNode,
                              r.Deleted,    r.DeletedHLC,  r.CreatedWall, r.Icon,
                              r.Label,      r.MetaHLC,     r.Retention.NoncurrentDays, r.Retention.MaxNoncurrent};
}

store::BucketRecord bucketFromWire(const wire::BucketAnnounce& b) {
  return store::BucketRecord{b.bucket_id, b.name,   b.created_hlc, b.author_node, b.deleted,  b.deleted_hlc,
                             b.created_wall, b.icon, b.label,      b.meta_hlc,
                             store::BucketRetention{b.retention_days, b.retention_versions}};
}

namespace {

// The text has to parse, but need not equal its own re-encoding, which checkPurge and checkOffer
// do demand.
std::optional<std::string> checkStamp(const std::string& text, std::int64_t nowMs) {
  auto stamp = hlc::Parse(text);
  if (!stamp) return "invalid hlc " + text::goQuoted(text);
  if (hlc::tooFarAhead(*stamp, nowMs)) return "hlc " + text::goQuoted(text) + " is too far in the future";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkBucket(const wire::BucketAnnounce& b, std::int64_t nowMs) {
  for (const auto* s : {&b.created_hlc, &b.deleted_hlc, &b.meta_hlc}) {
    // An empty stamp counts as not set and passes.
    if (s->empty()) continue;
    if (auto why = checkStamp(*s, nowMs)) return why;
  }
  // An unset limit is skipped; 0 and kMaxRetention themselves pass, while -1 gives "retention -1
  // out of range".
  for (const auto& n : {b.retention_days, b.retention_versions})
    if (n && (*n < 0 || *n > store::kMaxRetention)) return "retention " + std::to_string(*n) + " out of range";
  return std::nullopt;
}

wire::PurgeEntry purgeToWire(const store::PurgeRecord& r) {
  return wire::PurgeEntry{r.Key, r.VersionID, r.HLC, r.AuthorNode, r.Predecessor};
}

// A purge entry carries no bucket of its own, so the caller supplies it, here and in checkPurge.
store::PurgeRecord purgeFromWire(std::string_view bucket, const wire::PurgeEntry& e) {
  return store::PurgeRecord{std::string(bucket), e.key, e.version_id, e.hlc, e.author_node, e.predecessor};
}

std::optional<std::string> checkPurge(std::string_view bucket, const wire::PurgeEntry& e, std::int64_t nowMs) {
  if (!bytes::isLowerHex(e.version_id, 32)) return "invalid version_id " + text::goQuoted(e.version_id);
  for (const auto& p : e.predecessor)
    if (!bytes::isLowerHex(p, 32)) return "invalid predecessor " + text::goQuoted(p);
  auto stamp = hlc::Parse(e.hlc);
  // The test for a failed parse comes first because Encode needs a stamp. Encoding again catches
  // text that parses but is spelled differently from the canonical form.
  if (!stamp || stamp->Encode() != e.hlc) return "invalid hlc " + text::goQuoted(e.hlc);
  if (stamp->WallMs > nowMs + maxFutureSkewMs) return "hlc " + text::goQuoted(e.hlc) + " is too far in the future";
  if (bucket.empty() || e.key.empty()) return "purge missing bucket/key";
  // size() counts bytes, not characters: 400 characters of three bytes each make 1200 and are
  // refused.
  if (e.key.size() > 1024) return "key longer than 1024 bytes";
  if (!text::validUTF8(e.key)) return "key is not valid UTF-8";
  return std::nullopt;
}

std::optional<std::string> checkOffer(const wire::VersionMeta& m, std::int64_t nowMs) {
  if (!bytes::isLowerHex(m.version_id, 32)) return "invalid version_id " + text::goQuoted(m.version_id);
  for (const auto& p : m.predecessor)
    if (!bytes::isLowerHex(p, 32)) return "invalid predecessor " + text::goQuoted(p);
  // A delete marker passes with an empty hash or a full one of 64 digits; other versions need the
  // full one.
  if (m.deleted ? !(m.content_hash.empty() || bytes::isLowerHex(m.content_hash, 64))
                : !bytes::isLowerHex(m.content_hash, 64))
    return "invalid content_hash " + text::goQuoted(m.content_hash);
  auto stamp = hlc::Parse(m.hlc);
  if (!stamp || stamp->Encode() != m.hlc) return "invalid hlc " + text::goQuoted(m.hlc);
  if (stamp->WallMs > nowMs + maxFutureSkewMs) return "hlc " + text::goQuoted(m.hlc) + " is too far in the future";
  if (m.size < 0) return "invalid size " + std::to_string(m.size);
  if (m.bucket.empty() || m.key.empty()) return "version missing bucket/key";
  if (m.key.size() > 1024) return "key longer than 1024 bytes";
  if (!text::validUTF8(m.key)) return "key is not valid UTF-8";
  std::size_t metaBytes = 0;
  // Two limits apply to the same entries: the raw bytes of all names and values, where "color"
  // with "blue" adds 9, and the store's own measure from userMetaSize. Exceeding either one
  // refuses the version.
  store::UserMeta meta(m.meta.begin(), m.meta.end());
  for (const auto& [k, v] : meta) metaBytes += k.size() + v.size();
  if (metaBytes > maxWireMetaBytes || store::userMetaSize(meta) > store::MaxUserMetaBytes)
    return "metadata too large";
  return std::nullopt;
}

}  // namespace kivo::replication
