/*
 * Turns requests into store calls and store or body failures into S3 answers for the handlers.
 * Helpers return an S3Error as a value, and writeError later sends it, so a handler can stop at
 * the first failure without having written anything. An upload goes through openUpload, which
 * plans the body from the headers, and is then read through RequestUpload, which remembers the
 * first fault. The remaining helpers translate metadata, copy sources and listing pages between
 * their HTTP and store forms.
 */
#include "s3/common.hpp"
#include "s3/auth.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "s3/xml_parse.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "http/headers.hpp"
#include "store/catalog.hpp"
#include "verid/verid.hpp"

namespace kivo::s3::detail {

void writeError(http::ResponseWriter& w, const http::Request& r, const S3Error& e) {
  // A handler may already have set the length of the object it meant to send, which would not fit
  // the error document. The header must go before the status is written.
  w.headers().del("Content-Length");
  // HTTP allows no body in the answer to HEAD, so the client learns only the status.
  if (r.method == "HEAD") {
    w.writeHeader(e.status);
    return;
  }
  (void)http::WriteXML(w, e.status, S3ErrorDocument(e, r.requestID));
}

// Logs and builds the answer but sends nothing, so helpers without a ResponseWriter can use it.
S3Error internalError(const http::Request& r, const Error& e) {
  logging::error("s3 operation failed", {{"method", r.method}, {"path", r.path}, {"err", e}});
  return s3err::InternalError(e.message());
}

void writeInternal(http::ResponseWriter& w, const http::Request& r, const Error& e) {
  writeError(w, r, internalError(r, e));
}

std::expected<std::string, S3Error> bucketID(store::Buckets& st, std::string_view bucket) {
  auto id = st.BucketIDByName(bucket);
  if (!id) return std::unexpected(s3err::NoSuchBucket(bucket));
  return std::move(*id);
}

// Resolves the name first, then asks the store whether that id is live. A failed second lookup is
// logged and becomes a 500, while a plain "not live" looks to the client like a bucket that never
// existed.
std::expected<std::string, S3Error> liveBucketID(store::Buckets& st, const http::Request& r, std::string_view bucket) {
  auto id = bucketID(st, bucket);
  if (!id) return id;
  auto live = st.bucketLiveByID(*id);
  if (!live) return std::unexpected(internalError(r, live.error()));
  if (!*live) return std::unexpected(s3err::NoSuchBucket(bucket));
  return id;
}

// Returns nullopt rather than a default because the callers differ: openUpload falls back to
// InvalidRequest, as the headers were unusable, and bodyFailure to IncompleteBody, as reading
// broke off.
std::optional<S3Error> bodyError(const Error& e) {
  if (e.is(ErrBadDigest)) return s3err::BadDigest(e.message());
  if (e.is(ErrContentSHA256Mismatch)) return s3err::XAmzContentSHA256Mismatch();
  if (e.is(ErrInvalidDigest)) return s3err::InvalidDigest(e.message());
  if (e.is(ErrIncompleteBody)) return s3err::IncompleteBody(e.message());
  if (e.is(ErrMalformedChunk)) return s3err::InvalidRequest(e.message());
  if (auto a = authBodyError(e)) return a;
  return std::nullopt;
}

S3Error bodyFailure(const Error& e) { return bodyError(e).value_or(s3err::IncompleteBody(e.message())); }

// Plans from the headers alone, before any body byte is read. The plan must be final before
// UploadBody is built from it, so the deferral is settled first. The object lives on the heap
// because UploadBody reads through its raw_ member.
Result<std::unique_ptr<RequestUpload>> RequestUpload::Make(http::Request& r, PayloadDigest mode) {
  auto plan = PlanBody([&](const std::string& name) { return r.header(name); });
  if (!plan) return std::unexpected(plan.error());
  std::unique_ptr<RequestUpload> u(new RequestUpload(r));
  // An aws-chunked body carries chunk framing, so a hash of the bytes as sent would not be that of
  // the content. Such uploads ignore Defer, and deferredSHA256() stays empty.
  if (mode == PayloadDigest::Defer && !plan->awsChunked) {
    // The bytes as sent are the content: the store's hash of them settles both the
    // header's promise and, for a signed request, the signature's.
    if (plan->payload) {
      // Normalised so the caller can compare it as text with a lower-case hex digest. Resetting
      // payload then keeps the pipeline from hashing the same bytes; from here on the caller owes
      // the check.
      u->deferred_ = text::asciiLower(text::trimSpace(r.header("x-amz-content-sha256")));
      plan->payload.reset();
    }
    // Overwrites the value taken from the header when both exist, as a single digest is held.
    if (auto signedDigest = takeSignedPayloadCheck(r)) u->deferred_ = std::move(*signedDigest);
  }
  u->body_ = std::make_unique<UploadBody>(u->raw_, *plan);
  return u;
}

std::expected<std::unique_ptr<RequestUpload>, S3Error> openUpload(http::Request& r, RequestUpload::PayloadDigest mode) {
  auto upload = RequestUpload::Make(r, mode);
  if (!upload) return std::unexpected(bodyError(upload.error()).value_or(s3err::InvalidRequest(upload.error().message())));
  return std::move(*upload);
}

// Keeps only the first error, since later ones may be mere consequences of it. Every error is
// still returned to the caller, and failure() gives the original even after the store has wrapped
// it.
Result<std::size_t> RequestUpload::Read(char* buf, std::size_t n) {
  auto got = body_->Read(buf, n);
  if (!got && !failure_) failure_ = got.error();
  return got;
}

// Trailers arrive after the content, so call this once the body has been read to its end, and
// before the answer's header is sent.
void RequestUpload::echoChecksums(http::ResponseWriter& w) const {
  for (const auto& [header, value] : body_->confirmed()) w.headers().set(header, value);
}

namespace {

// The standard headers kept with a version and answered on GET and HEAD, as S3 does.
constexpr std::string_view kStoredHeaders[] = {"cache-control", "content-disposition", "content-encoding",
                                               "content-language", "expires"};

// Content-Encoding without "aws-chunked", which names how this upload was sent, not
// how the content is encoded: "aws-chunked,gzip" -> "gzip", "aws-chunked" -> "".
std::string withoutAwsChunked(std::string_view value) {
  std::string out;
  // Takes one item per round and rejoins the survivors without spaces: "aws-chunked, gzip, br"
  // becomes "gzip,br". Empty items are dropped too.
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = text::trimSpace(value.substr(0, comma));
    if (!item.empty() && !http::equalsFold(item, "aws-chunked")) {
      if (!out.empty()) out += ",";
      out += item;
    }
    // The last item has no comma after it. Without this exit, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::expected<store::UserMeta, S3Error> requestUserMeta(const http::Request& r) {
  constexpr std::string_view prefix = "x-amz-meta-";
  store::UserMeta meta;
  for (const auto& [name, value] : r.headers.entries()) {
    // A name must be longer than the prefix, so a bare "x-amz-meta-" with no name behind it is
    // skipped and no entry gets an empty key.
    if (name.size() <= prefix.size()) continue;
    std::string lower = text::asciiLower(name);
    if (!lower.starts_with(prefix)) continue;
    // Kept as JSON text and answered to every device: bytes that are no UTF-8 would be
    // lost on the way, so they are refused rather than dropped later.
    if (!text::validUTF8(value))
      return std::unexpected(s3err::InvalidArgument("the value of " + name + " is not valid UTF-8"));
    // The first occurrence creates the entry and later ones append, so values "a" and "b" are
    // stored as "a,b". Names differing only in case meet in the same entry.
    auto [it, fresh] = meta.try_emplace(lower.substr(prefix.size()), value);
    if (!fresh) it->second += "," + value;
  }
  // Measured before the stored headers are added below, so those do not count towards the limit.
  if (store::userMetaSize(meta) > store::MaxUserMetaBytes) return std::unexpected(s3err::MetadataTooLarge());
  for (std::string_view name : kStoredHeaders) {
    if (!r.hasHeader(name)) continue;
    std::string value = r.header(name);
    if (!text::validUTF8(value))
      return std::unexpected(s3err::InvalidArgument("the value of " + std::string(name) + " is not valid UTF-8"));
    if (name == "content-encoding") value = withoutAwsChunked(value);
    // The one-character prefix keeps these apart from user entries in the shared map;
    // setUserMetaHeaders strips it again. A Content-Encoding of just "aws-chunked" is empty by now
    // and leaves no entry.
    if (!value.empty()) meta[std::string(1, store::StoredHeaderPrefix).append(name)] = std::move(value);
  }
  return meta;
}

std::string uploadContentType(const http::Request& r) {
  std::string contentType = r.header("Content-Type");
  return contentType.empty() ? "application/octet-stream" : contentType;
}

void setUserMetaHeaders(http::ResponseWriter& w, const store::UserMeta& meta) {
  for (const auto& [name, value] : meta) {
    if (name.starts_with(store::StoredHeaderPrefix)) {
      w.headers().set(std::string_view(name).substr(1), value);
    } else {
      // Lower case, as S3 sends them: clients hand the names back to programs as dict keys.
      w.headers().setExact("x-amz-meta-" + name, value);
    }
  }
}

// Matches parameter names exactly, case included, and ignores their values. With several matches,
// the order in the query decides which is reported, not the order of this list.
std::optional<std::string> unsupportedSubresource(const http::Request& r) {
  static const std::vector<std::string_view> kNames{
      "acl",       "tagging",       "policy",        "versioning",     "lifecycle",         "cors",
      "website",   "logging",       "notification",  "replication",    "encryption",        "object-lock",
      "versions",  "analytics",     "inventory",     "metrics",        "accelerate",        "requestPayment",
      "retention", "legal-hold",    "torrent",       "restore",        "select",            "attributes",
      "policyStatus", "ownershipControls", "publicAccessBlock", "intelligent-tiering"};
  for (const auto& [k, v] : r.query.entries()) {
    for (auto n : kNames)
      if (k == n) return k;
  }
  return std::nullopt;
}

std::expected<void, S3Error> servedSubresources(const http::Request& r) {
  if (auto sub = unsupportedSubresource(r))
    return std::unexpected(s3err::NotImplemented("the " + *sub + " sub-resource is not supported"));
  return {};
}


// The pager owns its bucketId but only refers to st, so the store must outlive it. Each call reads
// one page of at most limit rows, starting at from, or just after it when inclusive is false.
ObjectPager storePager(store::Objects& st, std::string bucketId) {
  return [&st, bucketId = std::move(bucketId)](std::string_view prefix, std::string_view from, bool inclusive,
                                               std::size_t limit) -> Result<std::vector<ObjectEntry>> {
    // Bounded by the end of the prefix's key range, so a page never scans beyond what it returns.
    auto rows = st.ListObjectsFrom(bucketId, from, inclusive, PrefixSuccessor(prefix), limit);
    if (!rows) return fail(rows.error());
    std::vector<ObjectEntry> out;
    out.reserve(rows->size());
    for (auto& o : *rows) out.push_back({std::move(o.Key), o.LastModified, std::move(o.ETag), o.Size});
    return out;
  };
}

}  // namespace kivo::s3::detail

namespace kivo::s3::detail {

Result<CopySource> parseCopySource(std::string_view header) {
  std::string source(header);
  CopySource cs;
  // The query is cut off before decoding, so an encoded question mark stays in the key:
  // "/b/a%3Fb?versionId=v1" gives version "v1", bucket "b" and key "a?b". Decoding first would
  // split the key there.
  if (auto qm = source.find('?'); qm != std::string::npos) {
    http::Query sq = http::Query::parse(std::string_view(source).substr(qm + 1));
    cs.versionId = sq.get("versionId");
    source.resize(qm);
  }
  auto decoded = http::unescapePath(source);
  if (!decoded) return fail("invalid copy source encoding");
  auto [b, k] = ParseBucketAndKey(*decoded);
  if (b.empty() || k.empty()) return fail("copy source must name a bucket and a key");
  cs.bucket = std::move(b);
  cs.key = std::move(k);
  return cs;
}

std::expected<CopySource, S3Error> copySource(const http::Request& r) {
  auto cs = parseCopySource(r.header("x-amz-copy-source"));
  if (!cs) return std::unexpected(s3err::InvalidArgument(cs.error().message()));
  return std::move(*cs);
}

std::expected<PurgedVersion, S3Error> PurgeVersion(store::Objects& st, std::string_view bucketId,
                                                   std::string_view bucket, std::string_view key,
                                                   std::string_view versionId) {
  // Answered before the format check, which would otherwise decide about "null". Nothing is
  // deleted and success is reported.
  if (versionId == "null") return PurgedVersion{};
  if (!verid::Valid(versionId)) return std::unexpected(s3err::InvalidArgument("invalid version id specified"));
  auto gone = st.PurgeVersion(bucketId, key, versionId);
  if (!gone) {
    // An unknown version counts as success, so a client can safely repeat a delete whose answer it
    // lost.
    if (gone.error().is(store::ErrNoSuchVersion)) return PurgedVersion{};
    if (gone.error().is(store::ErrNoSuchBucket)) return std::unexpected(s3err::NoSuchBucket(bucket));
    // Logged here rather than through internalError, which needs a Request that this function is
    // not given.
    logging::error("s3 version delete failed",
                   {{"bucket", bucket}, {"key", key}, {"version", versionId}, {"err", gone.error()}});
    return std::unexpected(s3err::InternalError(gone.error().message()));
  }
  logging::info("version purged", {{"bucket", bucket}, {"key", key}, {"version", versionId}});
  return PurgedVersion{gone->Deleted};
}

}  // namespace kivo::s3::detail
