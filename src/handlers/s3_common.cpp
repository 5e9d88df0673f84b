/*
 * Shared building blocks for answering S3 requests: error replies, upload bodies, id generation,
 * object listing and copy-source parsing. An upload starts in Make, which plans the body from the
 * headers, and is then pulled through Read, which keeps the first failure. bodyError sorts an
 * error into an S3 reply or none, while writeInternal logs an error and replies through
 * writeError. storePager returns a function that runs one bounded query per call, so a listing
 * goes on by passing a later start key.
 */
#include "handlers/s3_common.hpp"

#include <openssl/rand.h>

#include <vector>

#include "handlers/s3_xml_parse.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "store/sqlite.hpp"
#include "http/headers.hpp"
#include "store/store.hpp"

namespace kivo::handlers::s3detail {

void writeError(http::ResponseWriter& w, const http::Request& r, const S3Error& e) {
  // A length set earlier for a success body would not match the error document, so it is dropped
  // before either kind of reply.
  w.headers().del("Content-Length");
  // A HEAD response carries no body, so the client gets the status without the XML.
  if (r.method == "HEAD") {
    w.writeHeader(e.status);
    return;
  }
  (void)http::WriteXML(w, e.status, S3ErrorDocument(e));
}

void writeInternal(http::ResponseWriter& w, const http::Request& r, const Error& e) {
  logging::error("s3 operation failed", {{"method", r.method}, {"path", r.path}, {"err", e}});
  writeError(w, r, s3err::InternalError(e.message()));
}

// An empty result means the error is none of these four kinds, and the caller has to answer it
// another way.
std::optional<S3Error> bodyError(const Error& e) {
  if (e.is(ErrBadDigest)) return s3err::BadDigest(e.message());
  if (e.is(ErrInvalidDigest)) return s3err::InvalidDigest(e.message());
  if (e.is(ErrIncompleteBody)) return s3err::IncompleteBody(e.message());
  if (e.is(ErrMalformedChunk)) return s3err::InvalidRequest(e.message());
  return std::nullopt;
}

Result<std::unique_ptr<RequestUpload>> RequestUpload::Make(http::Request& r) {
  auto plan = PlanBody([&](const std::string& name) { return r.header(name); });
  if (!plan) return std::unexpected(plan.error());
  std::unique_ptr<RequestUpload> u(new RequestUpload(r));
  // UploadBody is built on raw_, a member of the new object, so the object has to exist first.
  u->body_ = std::make_unique<UploadBody>(u->raw_, *plan);
  return u;
}

Result<std::size_t> RequestUpload::Read(char* buf, std::size_t n) {
  auto got = body_->Read(buf, n);
  // The first error is kept even if later reads fail differently; the caller still gets each
  // result unchanged.
  if (!got && !failure_) failure_ = got.error();
  return got;
}

// Names match exactly and values are ignored: "?prefix=a&tagging" returns "tagging". With several
// matches the first in the query wins, not the first in the list.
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

// Returns two characters per byte, so 16 bytes give 32. The count must fit an int, and a failing
// random source ends the process instead of returning a weak id.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // The OS random source failing is not recoverable for id generation.
    logging::error("random source failed");
    std::abort();
  }
  return HexEncode(raw);
}

// The returned function holds st by reference, so the store must outlive it.
ObjectPager storePager(store::Store& st, std::string bucketId) {
  return [&st, bucketId = std::move(bucketId)](std::string_view prefix, std::string_view from, bool inclusive,
                                               std::size_t limit) -> Result<std::vector<ObjectEntry>> {
    // The current rows of the bucket, walked by primary key from `from` and bounded by
    // the end of the prefix's key range, so a page never scans beyond what it returns.
    static constexpr const char* kIncl =
        "SELECT c.key, v.size, v.etag, v.created_wall FROM current c JOIN versions v "
        "ON v.bucket = c.bucket AND v.key = c.key AND v.version_id = c.version_id "
        "WHERE c.bucket = ?1 AND c.key >= ?2 AND c.key < ?3 AND v.deleted = 0 ORDER BY c.key LIMIT ?4";
    // The exclusive form resumes after a key already returned without repeating it.
    static constexpr const char* kExcl =
        "SELECT c.key, v.size, v.etag, v.created_wall FROM current c JOIN versions v "
        "ON v.bucket = c.bucket AND v.key = c.key AND v.version_id = c.version_id "
        "WHERE c.bucket = ?1 AND c.key > ?2 AND c.key < ?3 AND v.deleted = 0 ORDER BY c.key LIMIT ?4";
    static constexpr const char* kInclOpen =
        "SELECT c.key, v.size, v.etag, v.created_wall FROM current c JOIN versions v "
        "ON v.bucket = c.bucket AND v.key = c.key AND v.version_id = c.version_id "
        "WHERE c.bucket = ?1 AND c.key >= ?2 AND v.deleted = 0 ORDER BY c.key LIMIT ?3";
    static constexpr const char* kExclOpen =
        "SELECT c.key, v.size, v.etag, v.created_wall FROM current c JOIN versions v "
        "ON v.bucket = c.bucket AND v.key = c.key AND v.version_id = c.version_id "
        "WHERE c.bucket = ?1 AND c.key > ?2 AND v.deleted = 0 ORDER BY c.key LIMIT ?3";
    // Keys starting with "a/" end byte-wise just before "a0". The prefix sets only this upper end;
    // the lower end is `from`, so a `from` that sorts before the prefix would let in keys outside
    // it.
    std::optional<std::string> upper = PrefixSuccessor(prefix);
    std::vector<ObjectEntry> out;
    auto st2 = st.withConn([&](store::sqlite::Conn& c) -> Status {
      // Without an upper bound the open forms are used, where the limit is ?3 instead of ?4; the
      // args below must follow the same choice.
      const char* sql = upper ? (inclusive ? kIncl : kExcl) : (inclusive ? kInclOpen : kExclOpen);
      auto stmt = c.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      auto lim = static_cast<std::int64_t>(limit);
      if (upper) stmt->args(bucketId, std::string(from), *upper, lim);
      else stmt->args(bucketId, std::string(from), lim);
      while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // The columns come as key, size, etag, time, but the entry is filled as key, time, etag,
        // size, hence the index order 0, 3, 2, 1.
        out.push_back({stmt->colText(0), stmt->colInt(3), stmt->colText(2), stmt->colInt(1)});
      }
      return ok();
    });
    if (!st2) return failWrap("store: list objects", st2.error());
    return out;
  };
}

}  // namespace kivo::handlers::s3detail

namespace kivo::handlers::s3detail {

Result<CopySource> parseCopySource(std::string_view header) {
  std::string source(header);
  CopySource cs;
  // The query is split off before decoding, so an encoded question mark stays in the name:
  // "a%3Fb?versionId=7" has the path "a?b". The version is read before resize cuts its text away.
  if (auto qm = source.find('?'); qm != std::string::npos) {
    http::Query sq = http::Query::parse(std::string_view(source).substr(qm + 1));
    cs.versionId = sq.get("versionId");
    source.resize(qm);
  }
  auto decoded = http::unescapePath(source);
  if (!decoded) return fail("invalid copy source encoding");
  auto [b, k] = http::ParseBucketAndKey(*decoded);
  if (b.empty() || k.empty()) return fail("copy source must name a bucket and a key");
  cs.bucket = std::move(b);
  cs.key = std::move(k);
  return cs;
}

}  // namespace kivo::handlers::s3detail
