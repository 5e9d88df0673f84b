// Bucket operations and listings of the S3 API.
#include <algorithm>

#include "store/bucket_name.hpp"
#include "s3/s3.hpp"
#include "s3/common.hpp"
#include "s3/xml.hpp"
#include "s3/xml_parse.hpp"
#include "core/bytes.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "store/catalog.hpp"

namespace kivo::s3 {

using namespace detail;

namespace {

constexpr std::size_t kMaxDeleteBody = 2 * 1024 * 1024;


}  // namespace

// Any path but the root gets a plain-text 404 here, not an S3 error document.
void ListBuckets(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  if (r.path != "/") {
    http::WriteTextError(w, 404, "404 page not found");
    return;
  }
  auto buckets = ctx.store->ListBuckets();
  if (!buckets) return writeInternal(w, r, buckets.error());
  std::vector<BucketEntry> entries;
  entries.reserve(buckets->size());
  for (const auto& b : *buckets) entries.push_back({b.Name, b.CreatedWall, b.BucketID, b.CreatedHLC, b.Icon, b.Label});
  (void)http::WriteXML(w, 200, ListAllMyBucketsResultXml(entries));
}

// The store keys buckets by a generated id and holds the name beside it, which is why the other
// handlers first resolve the name to an id.
void CreateBucket(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  if (bucket.empty()) return writeError(w, r, s3err::InvalidBucketName());
  // The rule of the management rename: a name made here must be one the UI can keep.
  if (!store::validBucketName(bucket))
    return writeError(w, r, s3err::InvalidBucketName("bucket names are 1 to 128 Latin letters, digits, . _ -"));
  auto uuid = bytes::uuidV4();
  if (!uuid) return writeInternal(w, r, uuid.error());
  const std::string& id = *uuid;
  if (auto st = ctx.store->CreateBucket(id, bucket); !st) {
    // The store's own answer decides whether the name is taken. No lookup is made beforehand,
    // since another request could claim the name in between.
    if (st.error().is(store::ErrBucketExists)) return writeError(w, r, s3err::BucketAlreadyExists(bucket));
    return writeInternal(w, r, st.error());
  }
  logging::info("bucket created", {{"bucket", bucket}, {"id", id}});
  w.headers().set("Location", "/" + bucket);
  w.writeHeader(200);
}

void DeleteBucket(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  auto id = bucketID(*ctx.store, bucket);
  if (!id) return writeError(w, r, id.error());
  // Only an empty bucket goes: clients rely on BucketNotEmpty to keep "remove bucket"
  // apart from "remove bucket and contents" (the management API's delete takes both).
  if (auto st = ctx.store->DeleteBucketIfEmpty(*id); !st) {
    // The bucket was found above but may be gone by now, so its absence is handled a second time.
    if (st.error().is(store::ErrNoSuchBucket)) return writeError(w, r, s3err::NoSuchBucket(bucket));
    if (st.error().is(store::ErrBucketNotEmpty)) return writeError(w, r, s3err::BucketNotEmpty(bucket));
    return writeInternal(w, r, st.error());
  }
  logging::info("bucket deleted", {{"bucket", bucket}, {"id", *id}});
  w.writeHeader(204);
}

// Finding the bucket is the whole answer; a success carries no body.
void HeadBucket(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  if (auto id = bucketID(*ctx.store, bucket); !id) return writeError(w, r, id.error());
  w.writeHeader(200);
}

void GetBucketVersioning(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  // The document takes nothing from the bucket. The lookup is there so that a missing bucket gives
  // an error instead of a configuration.
  if (auto id = bucketID(*ctx.store, bucket); !id) return writeError(w, r, id.error());
  (void)http::WriteXML(w, 200, VersioningConfigurationXml());
}

void GetBucketLocation(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  // As with versioning, the lookup only separates existing buckets from missing ones; the answer
  // does not vary with the id.
  if (auto id = bucketID(*ctx.store, bucket); !id) return writeError(w, r, id.error());
  (void)http::WriteXML(w, 200, LocationConstraintXml());
}

namespace {

// encoding-type and max-keys of a listing.
struct ListingOptions {
  bool encodeUrl = false;
  int maxKeys = 0;
};
// Shared by both listings, so they refuse the same bad values with the same error.
std::expected<ListingOptions, S3Error> listingOptions(const http::Query& q) {
  std::string enc = q.get("encoding-type");
  if (!enc.empty() && enc != "url")
    return std::unexpected(s3err::InvalidArgument("invalid encoding method specified in request"));
  // An absent max-keys is passed as nullopt and a present but empty one as an empty string, so
  // ParseMaxKeys can tell them apart.
  auto parsed = ParseMaxKeys(q.has("max-keys") ? std::optional<std::string_view>(q.get("max-keys")) : std::nullopt);
  if (!parsed) return std::unexpected(s3err::InvalidArgument("max-keys must be a non-negative integer"));
  return ListingOptions{enc == "url", *parsed};
}

// The body of a multi-object delete, read whole: MalformedXML beyond kMaxDeleteBody.
std::expected<std::string, S3Error> readDeleteBody(http::Request& r) {
  auto upload = openUpload(r);
  if (!upload) return std::unexpected(upload.error());
  std::string body;
  char buf[16384];
  while (true) {
    auto n = (*upload)->Read(buf, sizeof buf);
    if (!n) return std::unexpected(bodyFailure(n.error()));
    // The text is handed over only after the end was reached without an error, so a fault found at
    // the end of the body stops the request before any object is deleted.
    if (*n == 0) return body;
    body.append(buf, *n);
    // Tested after the append, so memory use can pass the limit by at most one buffer of 16384
    // bytes. A body of exactly 2 MiB is accepted.
    if (body.size() > kMaxDeleteBody) return std::unexpected(s3err::MalformedXML());
  }
}

}  // namespace

// Every version and delete marker, keys in byte order and each key's history newest
// first. A conflicted object's heads are all listed; the one the object currently reads
// as is the latest, the others follow it as older versions.
void ListObjectVersions(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  // Rows are read in batches from a moving position (from, afterVersion, inclusive), while lastKey
  // and lastVersion remember what was last listed. The two differ once a common prefix is skipped:
  // the position jumps past the group, but the markers must name the listed entry.
  auto [bucket, key] = ParseBucketAndKey(r.path);
  const auto& q = r.query;
  ListVersionsDoc doc;
  doc.name = bucket;
  doc.prefix = q.get("prefix");
  doc.delimiter = q.get("delimiter");
  doc.keyMarker = q.get("key-marker");
  doc.versionIDMarker = q.get("version-id-marker");
  auto options = listingOptions(q);
  if (!options) return writeError(w, r, options.error());
  doc.encodeUrl = options->encodeUrl;
  doc.maxKeys = options->maxKeys;
  // A version id marks a place only within one key's history, so alone it gives no position.
  if (!doc.versionIDMarker.empty() && doc.keyMarker.empty())
    return writeError(w, r, s3err::InvalidArgument("a version-id marker cannot be specified without a key marker"));

  auto id = liveBucketID(*ctx.store, r, bucket);
  if (!id) return writeError(w, r, id.error());

  // Where the next read starts: after the markers, but never before the prefix.
  std::string from = doc.keyMarker, afterVersion = doc.versionIDMarker;
  bool inclusive = false;
  // With prefix "photos/" and key marker "a", reading starts at "photos/" itself. The version
  // marker belonged to "a" and is dropped, and inclusive lets a key equal to the prefix appear.
  if (from < doc.prefix) {
    from = doc.prefix;
    afterVersion.clear();
    inclusive = true;
  }
  // Bounds the reads to keys under the prefix, so the loop need not test each row for it.
  const auto end = PrefixSuccessor(doc.prefix);
  const std::size_t limit = static_cast<std::size_t>(doc.maxKeys);
  // Entries and common prefixes share one max-keys allowance.
  auto count = [&] { return doc.entries.size() + doc.commonPrefixes.size(); };
  auto truncateAt = [&](std::string nextKey, std::string nextVersion) {
    doc.isTruncated = true;
    doc.nextKeyMarker = std::move(nextKey);
    doc.nextVersionIDMarker = std::move(nextVersion);
  };
  std::string lastKey, lastVersion;  // the last entry listed, for the next markers
  for (bool done = false; !done;) {
    // One row beyond the limit reveals whether the page is truncated: 1000 keys ask for 1001 rows.
    // The floor of 64 keeps small pages from reading in tiny steps when groups are skipped.
    const std::size_t batch = std::max<std::size_t>(limit + 1, 64);
    auto rows = ctx.store->ListVersionsFrom(*id, from, inclusive, afterVersion, end, batch);
    if (!rows) return writeInternal(w, r, rows.error());
    // Fewer rows than asked for means the range is exhausted.
    done = rows->size() < batch;
    bool skipped = false;
    for (auto& v : *rows) {
      if (!doc.delimiter.empty()) {
        // The search starts after the prefix, so delimiters inside it do not count. With prefix
        // "a/" and delimiter "/", key "a/b/c" matches at 3 and gives the group "a/b/".
        auto pos = v.Key.find(doc.delimiter, doc.prefix.size());
        if (pos != std::string::npos) {
          std::string cp = v.Key.substr(0, pos + doc.delimiter.size());
          // A common prefix listed on an earlier page ends with the key marker.
          if (cp > doc.keyMarker && (doc.commonPrefixes.empty() || doc.commonPrefixes.back() != cp)) {
            if (count() == limit) {
              // The limit is tested only for a group not listed yet; more keys of a listed group
              // do not make the page truncated.
              truncateAt(lastKey, lastVersion);
              done = true;
              break;
            }
            doc.commonPrefixes.push_back(cp);
            lastKey = cp;
            // A group has no version, so if the page ends here the next markers carry a key alone.
            lastVersion.clear();
          }
          // Read on past every key under this prefix.
          auto next = PrefixSuccessor(cp);
          if (!next) {
            // No key can sort after this group, so the listing is complete.
            done = true;
            break;
          }
          from = std::move(*next);
          afterVersion.clear();
          inclusive = true;
          // The rest of this batch is abandoned, and the next read starts at the first key past
          // the group.
          skipped = true;
          break;
        }
      }
      if (count() == limit) {
        // This row is not listed; its existence proves there is more, and the markers point at the
        // entry before it.
        truncateAt(lastKey, lastVersion);
        done = true;
        break;
      }
      VersionEntry e{v.Key, v.VersionID, v.IsCurrent, v.Deleted, v.CreatedWall, v.ETag, v.Size};
      lastKey = v.Key;
      lastVersion = v.VersionID;
      doc.entries.push_back(std::move(e));
      from = v.Key;
      // Together with the key this resumes inside a history, so a key with more versions than one
      // batch holds is continued without repeats.
      afterVersion = v.VersionID;
      inclusive = false;
    }
    // A short batch set done above, but its rows after the skipped group were never looked at.
    // Truncation breaks out with skipped false, so its done stands.
    if (skipped) done = false;
  }
  (void)http::WriteXML(w, 200, ListVersionsResultXml(doc));
}

void ListObjects(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  const auto& q = r.query;
  ListObjectsDoc doc;
  // The two list types differ here only in how the start position is given; any value but "2" is
  // taken as type 1.
  doc.listType = q.get("list-type") == "2" ? 2 : 1;
  doc.name = bucket;
  doc.prefix = q.get("prefix");
  doc.delimiter = q.get("delimiter");

  auto options = listingOptions(q);
  if (!options) return writeError(w, r, options.error());
  doc.encodeUrl = options->encodeUrl;
  doc.maxKeys = options->maxKeys;

  // The third field is the key to list after, filled in below from start-after, the token or the
  // marker.
  ListQuery lq{doc.prefix, doc.delimiter, "", doc.maxKeys};
  if (doc.listType == 2) {
    if (q.has("start-after")) {
      doc.startAfter = q.get("start-after");
      lq.after = *doc.startAfter;
    }
    // An empty token is how some clients spell "none": S3 takes it so and echoes it.
    if (q.has("continuation-token")) doc.continuationToken = q.get("continuation-token");
    // Only a token with content is decoded. One that cannot be decoded is refused, since listing
    // from the start instead would repeat keys.
    if (!q.get("continuation-token").empty()) {
      auto cursor = DecodeContinuationToken(*doc.continuationToken);
      if (!cursor) return writeError(w, r, s3err::InvalidArgument("the continuation token provided is incorrect"));
      lq.after = *cursor;  // the token supersedes start-after
    }
  } else {
    doc.marker = q.get("marker");
    lq.after = doc.marker;
  }

  auto id = liveBucketID(*ctx.store, r, bucket);
  if (!id) return writeError(w, r, id.error());

  auto page = ListPaged(lq, storePager(*ctx.store, *id));
  if (!page) return writeInternal(w, r, page.error());
  doc.isTruncated = page->truncated;
  if (page->truncated) {
    // Both cursors come from the same last item, so either list type resumes at the same place.
    doc.nextContinuationToken = EncodeContinuationToken(page->last);
    doc.nextMarker = page->last;
  }
  doc.contents = std::move(page->contents);
  doc.commonPrefixes = std::move(page->commonPrefixes);
  (void)http::WriteXML(w, 200, ListBucketResultXml(doc));
}

// Each object succeeds or fails on its own and the answer is 200 either way, with failures listed
// in the document. Objects are handled in request order, and nothing is rolled back when a later
// one fails.
void DeleteObjects(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  auto id = bucketID(*ctx.store, bucket);
  if (!id) return writeError(w, r, id.error());
  // The whole body is read and parsed before the first deletion, so malformed XML leaves every
  // object untouched.
  auto body = readDeleteBody(r);
  if (!body) return writeError(w, r, body.error());
  auto req = ParseDeleteObjects(*body);
  if (!req) return writeError(w, r, s3err::MalformedXML());

  std::vector<DeletedEntry> deleted;
  std::vector<DeleteErrorEntry> errors;
  for (const auto& o : req->objects) {
    if (o.key.empty()) {
      errors.push_back({o.key, o.versionId, "InvalidRequest", "key is required"});
      continue;
    }
    // Naming a version removes that version itself, while the path below without an id adds a
    // delete marker.
    if (!o.versionId.empty()) {
      auto purged = PurgeVersion(*ctx.store, *id, bucket, o.key, o.versionId);
      if (!purged) {
        errors.push_back({o.key, o.versionId, purged.error().code, purged.error().message});
        continue;
      }
      if (!req->quiet)
        deleted.push_back({o.key, o.versionId, purged->deleteMarker, purged->deleteMarker ? o.versionId : ""});
      continue;
    }
    auto marker = ctx.store->DeleteObject(*id, o.key);
    if (!marker) {
      if (marker.error().is(store::ErrNoSuchKey)) {
        // Deleting what is absent succeeds, as clients deleting whole trees expect.
        if (!req->quiet) deleted.push_back({o.key, "", false, ""});
        continue;
      }
      // The bucket can disappear while the loop runs; the remaining objects then get this error
      // one by one.
      if (marker.error().is(store::ErrNoSuchBucket)) {
        errors.push_back({o.key, "", "NoSuchBucket", "bucket does not exist"});
        continue;
      }
      logging::error("s3 delete failed", {{"bucket", bucket}, {"key", o.key}, {"err", marker.error()}});
      errors.push_back({o.key, "", "InternalError", marker.error().message()});
      continue;
    }
    // The id reported is that of the delete marker just made. Quiet mode leaves out successes like
    // this one, but errors are listed regardless.
    if (!req->quiet) deleted.push_back({o.key, "", true, marker->VersionID});
  }
  (void)http::WriteXML(w, 200, DeleteResultXml(deleted, errors));
}

}  // namespace kivo::s3
