// Multipart uploads of the S3 API: the HTTP side. Requests are parsed and answered
// here; the uploads themselves (their files, parts and completion records, and the
// assembly into one version) belong to the store (store/multipart.hpp).
//
// Completion assembles the parts into one version on a worker thread while the request
// thread keeps the client's connection alive. A client repeating the request meanwhile
// waits for that same completion (MultipartCompletions), and one repeating it later gets
// the answer from the store's completion record instead of NoSuchUpload.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "core/text.hpp"
#include "s3/s3.hpp"
#include "s3/common.hpp"
#include "s3/conditions.hpp"
#include "s3/checksum.hpp"
#include "s3/range.hpp"
#include "s3/xml.hpp"
#include "s3/xml_parse.hpp"
#include "http/headers.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "store/blobstore.hpp"
#include "store/catalog.hpp"
#include "store/multipart.hpp"

namespace kivo::s3 {

using namespace detail;

namespace {

constexpr std::size_t kMaxCompleteBody = 4 * 1024 * 1024;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a handler body returns: the answer was written, or the error to answer with.
using Answered = std::expected<void, S3Error>;

Answered answered() { return {}; }

// A failure of our own (500), logged with the request.
S3Error internalError(const http::Request& r, const Error& e) {
  logging::error("s3 operation failed", {{"method", r.method}, {"path", r.path}, {"err", e}});
  return s3err::InternalError(e.message());
}

// The S3 answer to an error of the store's multipart API.
S3Error uploadError(const http::Request& r, const Error& e, std::string_view uploadId) {
  if (e.is(store::ErrNoSuchUpload)) return s3err::NoSuchUpload(uploadId);
  if (e.is(store::ErrInvalidPart)) return s3err::InvalidPart(e.message());
  return internalError(r, e);
}

// Answers the error a handler body returned (its success was answered already).
void answer(http::ResponseWriter& w, const http::Request& r, const Answered& a) {
  if (!a) writeError(w, r, a.error());
}

struct Target {
  store::Upload upload;
  std::string bucket, key;
};

// Finds the upload a request addresses and checks that it belongs to the request's
// bucket and key.
std::expected<Target, S3Error> resolveUpload(const S3Context& ctx, const http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  std::string id = r.query.get("uploadId");
  if (key.empty()) return std::unexpected(s3err::InvalidRequest());
  auto bucketId = ctx.store->BucketIDByName(bucket);
  if (!bucketId) return std::unexpected(s3err::NoSuchBucket(bucket));
  auto upload = ctx.store->Uploads().Find(id);
  if (!upload || upload->bucketId != *bucketId || upload->key != key)
    return std::unexpected(s3err::NoSuchUpload(id));
  return Target{std::move(*upload), bucket, key};
}

// x-amz-copy-source-range: exactly "bytes=first-last" with first <= last (no suffix or
// open forms, unlike Range).
std::optional<ByteRange> parseCopyRange(std::string_view h) {
  constexpr std::string_view unit = "bytes=";
  if (!h.starts_with(unit)) return std::nullopt;
  h.remove_prefix(unit.size());
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<std::int64_t> {
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(std::string(t));
  };
  auto first = num(h.substr(0, dash)), last = num(h.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return ByteRange{*first, *last};
}

std::optional<int> parsePartNumber(const std::string& s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int n = std::stoi(s);
  if (n < 1 || n > store::MaxPartNumber) return std::nullopt;
  return n;
}

// Parses a max-parts / max-uploads style limit: absent → 1000, above 1000 → 1000.
std::optional<int> parseLimit(const http::Request& r, const char* name) {
  if (!r.query.has(name)) return 1000;
  return ParseMaxKeys(r.query.get(name));
}

// ---- Completion ----

// A completion in progress, shared with repeated Complete requests for the same upload
// that arrive meanwhile (a client that lost its connection and retries).
struct Assembly {
  std::string bucketId, key;  // set before it is registered, then constant
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                              // guarded by mu
  std::optional<store::CompletedUpload> result;  // guarded by mu: the stored version on success
  std::optional<S3Error> error;                   // guarded by mu: the failure otherwise
};

}  // namespace

// Kept with the S3 API rather than the store: it exists to answer a repeated HTTP
// request while the first one is still streaming its answer, and what it shares is that
// answer (an S3 error or the result document). The durable side of the same promise,
// the completion record, is the store's.
class MultipartCompletions {
 public:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Assembly>> running;  // by upload id; guarded by mu
};

std::shared_ptr<MultipartCompletions> NewMultipartCompletions() { return std::make_shared<MultipartCompletions>(); }

namespace {

// Writes the outcome of a completion.
void answerCompleted(http::ResponseWriter& w, const std::string& bucket, const std::string& key,
                     const store::CompletedUpload& c, bool headerSent) {
  std::string doc = CompleteMultipartUploadResultXml(http::escapePath("/" + bucket + "/" + key), bucket, key, c.etag);
  if (headerSent) {
    (void)w.write(doc);
    return;
  }
  w.headers().set("x-amz-version-id", c.versionId);
  (void)http::WriteXML(w, 200, doc);
}

// Waits for the assembly to end and answers with its outcome. Assembling a large upload
// takes minutes, and clients give up after a read timeout (60 s for the aws cli and
// boto3), so while it runs the client hears from us every keepalive interval, as S3
// does it: first the 200 header and the XML declaration, then one space at a time. An
// outcome after that goes into the 200 body, a failure as an <Error> document, which S3
// clients look for in this answer.
void answerAssembly(const S3Context& ctx, http::ResponseWriter& w, const http::Request& r, Assembly& a,
                    const std::string& bucket, const std::string& key) {
  const auto interval = std::max(ctx.completeKeepalive, std::chrono::milliseconds(0));
  const auto tick = std::max(interval, std::chrono::milliseconds(10));
  bool headerSent = false;
  std::unique_lock lock(a.mu);
  // Zero streams every completion, finished or not (tests and the client suite use it).
  if (interval.count() == 0 || !a.cv.wait_for(lock, interval, [&] { return a.done; })) {
    lock.unlock();
    w.headers().del("Content-Length");
    w.headers().set("Content-Type", "application/xml");
    w.writeHeader(200);
    headerSent = true;
    bool gone = !w.write(std::string(http::xmlDeclaration) + "\n") || !w.flush();
    lock.lock();
    while (!a.cv.wait_for(lock, tick, [&] { return a.done; })) {
      if (gone) continue;  // still wait: the worker must end before the request does
      lock.unlock();
      gone = !w.write(" ") || !w.flush();
      lock.lock();
    }
  }
  std::optional<store::CompletedUpload> result = a.result;
  std::optional<S3Error> error = a.error;
  lock.unlock();
  if (result) return answerCompleted(w, bucket, key, *result, headerSent);
  S3Error e = error.value_or(s3err::InternalError("completion ended without an outcome"));
  if (headerSent) {
    (void)w.write(S3ErrorDocument(e, r.requestID));
    return;
  }
  writeError(w, r, e);
}

// Reads and parses the CompleteMultipartUpload body.
std::expected<std::vector<store::PartRef>, S3Error> readCompleteBody(http::Request& r) {
  std::string body;
  auto upload = openUpload(r);
  if (!upload) return std::unexpected(upload.error());
  char buf[16384];
  while (true) {
    auto n = (*upload)->Read(buf, sizeof buf);
    if (!n) return std::unexpected(bodyFailure(n.error()));
    if (*n == 0) break;
    body.append(buf, *n);
    if (body.size() > kMaxCompleteBody) return std::unexpected(s3err::MalformedXML());
  }
  auto wanted = ParseCompleteMultipartUpload(body);
  if (!wanted) return std::unexpected(s3err::MalformedXML());
  std::vector<store::PartRef> parts;
  parts.reserve(wanted->size());
  for (auto& p : *wanted) parts.push_back({p.partNumber, std::move(p.etag)});
  return parts;
}

// A completion of the request's upload that is running or finished not long ago: the
// client repeats a request whose answer it lost.
struct Repeat {
  std::string bucket, key, uploadId;
  std::shared_ptr<Assembly> running;
  std::optional<store::CompletedUpload> done;  // when none is running
};

// The completion a repeated Complete gets the answer of; nullopt when there is none for
// this bucket and key.
std::optional<Repeat> findRepeat(const S3Context& ctx, const http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  std::string id = r.query.get("uploadId");
  if (key.empty() || !store::MultipartUploads::ValidUploadId(id)) return std::nullopt;
  auto bucketId = ctx.store->BucketIDByName(bucket);
  if (!bucketId) return std::nullopt;
  Repeat rep{bucket, key, id, nullptr, std::nullopt};
  {
    std::lock_guard lock(ctx.completions->mu);
    auto& all = ctx.completions->running;
    if (auto it = all.find(id); it != all.end()) rep.running = it->second;
  }
  if (rep.running) {
    if (rep.running->bucketId != *bucketId || rep.running->key != key) return std::nullopt;
    return rep;
  }
  rep.done = ctx.store->Uploads().FindCompleted(id);
  if (!rep.done || rep.done->bucketId != *bucketId || rep.done->key != key) return std::nullopt;
  return rep;
}

void answerRepeat(const S3Context& ctx, http::ResponseWriter& w, const http::Request& r, const Repeat& rep) {
  logging::info("multipart completion repeated", {{"bucket", rep.bucket}, {"key", rep.key}, {"upload", rep.uploadId}});
  if (rep.running) return answerAssembly(ctx, w, r, *rep.running, rep.bucket, rep.key);
  answerCompleted(w, rep.bucket, rep.key, *rep.done, false);
}

// Registers an assembly for the upload, or finds the one already running: a repeated
// Complete that finds the upload gone then finds this one and waits for it.
class Registration {
 public:
  Registration(MultipartCompletions& all, std::string id, std::shared_ptr<Assembly> a)
      : all_(all), id_(std::move(id)), a_(std::move(a)) {
    std::lock_guard lock(all_.mu);
    auto [it, inserted] = all_.running.try_emplace(id_, a_);
    if (inserted) return;
    std::lock_guard olock(it->second->mu);
    // One that failed and gave the upload back is over: this request tries anew.
    if (it->second->done && it->second->error) it->second = a_;
    else other_ = it->second;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { end(); }
  // Takes this assembly out of the registry (when it registered); idempotent.
  void end() {
    if (other_ || ended_) return;
    ended_ = true;
    std::lock_guard lock(all_.mu);
    if (auto it = all_.running.find(id_); it != all_.running.end() && it->second == a_) all_.running.erase(it);
  }
  // The completion already running for this upload; null when this one registered.
  const std::shared_ptr<Assembly>& other() const { return other_; }

 private:
  MultipartCompletions& all_;
  const std::string id_;
  const std::shared_ptr<Assembly> a_;
  std::shared_ptr<Assembly> other_;
  bool ended_ = false;
};

// The checksums the upload's parts carry (x-amz-checksum-algorithm), as the client
// named the algorithm; empty when it named none.
std::expected<std::string, S3Error> uploadChecksumAlgorithm(const http::Request& r) {
  std::string algorithm = r.header("x-amz-checksum-algorithm");
  if (algorithm.empty()) return algorithm;
  if (!ChecksumAlgorithmFromName(text::asciiLower(algorithm)))
    return std::unexpected(s3err::InvalidRequest("checksum algorithm " + algorithm + " is not supported"));
  return algorithm;
}

// Every part but the last must reach the minimum part size.
std::expected<void, S3Error> partSizesAllowed(const S3Context& ctx, const std::string& id,
                                              const std::vector<store::PartRef>& wanted) {
  if (wanted.size() < 2 || ctx.minPartSize <= 0) return {};
  std::map<int, std::int64_t> sizes;
  for (const auto& p : ctx.store->Uploads().Parts(id)) sizes[p.number] = p.size;
  for (std::size_t i = 0; i + 1 < wanted.size(); ++i) {
    auto it = sizes.find(wanted[i].number);
    if (it != sizes.end() && it->second < ctx.minPartSize)
      return std::unexpected(s3err::EntityTooSmall("part " + std::to_string(wanted[i].number) + " holds " +
                                                   std::to_string(it->second) + " bytes; every part but the last "
                                                   "must hold at least " + std::to_string(ctx.minPartSize)));
  }
  return {};
}

Answered createMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  if (key.empty()) return std::unexpected(s3err::InvalidRequest());
  auto algorithm = uploadChecksumAlgorithm(r);
  if (!algorithm) return std::unexpected(algorithm.error());
  auto bucketId = ctx.store->BucketIDByName(bucket);
  if (!bucketId) return std::unexpected(s3err::NoSuchBucket(bucket));
  auto userMeta = requestUserMeta(r);
  if (!userMeta) return std::unexpected(userMeta.error());
  auto id = ctx.store->Uploads().Create(*bucketId, key, uploadContentType(r), *userMeta);
  if (!id) return std::unexpected(internalError(r, id.error()));
  logging::info("multipart upload started", {{"bucket", bucket}, {"key", key}, {"upload", *id}});
  if (!algorithm->empty()) w.headers().set("x-amz-checksum-algorithm", *algorithm);
  (void)http::WriteXML(w, 200, InitiateMultipartUploadResultXml(bucket, key, *id));
  return answered();
}

Answered uploadPart(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto number = parsePartNumber(r.query.get("partNumber"));
  if (!number) return std::unexpected(s3err::InvalidArgument("part number must be an integer between 1 and 10000"));
  auto up = resolveUpload(ctx, r);
  if (!up) return std::unexpected(up.error());
  const std::string& id = up->upload.id;

  store::Reader reader;
  std::optional<store::BlobFile> blob;
  std::unique_ptr<RequestUpload> upload;
  bool copy = r.hasHeader("x-amz-copy-source");
  if (copy) {
    // UploadPartCopy: the part's bytes come from a stored version (optionally a range).
    auto cs = copySource(r);
    if (!cs) return std::unexpected(cs.error());
    auto srcId = ctx.store->BucketIDByName(cs->bucket);
    if (!srcId) return std::unexpected(s3err::NoSuchBucket(cs->bucket));
    auto src = cs->versionId.empty() ? ctx.store->GetCurrent(*srcId, cs->key)
                                     : ctx.store->GetVersion(*srcId, cs->key, cs->versionId);
    if (!src && !src.error().is(store::ErrNoSuchKey) && !src.error().is(store::ErrNoSuchVersion) &&
        !src.error().is(store::ErrNoSuchBucket))
      return std::unexpected(internalError(r, src.error()));
    if (!src || src->Deleted) return std::unexpected(s3err::NoSuchKey(cs->bucket, cs->key));
    if (auto held = copySourceConditions(r, *src); !held) return std::unexpected(held.error());
    ByteRange range{0, src->Size - 1};
    std::string rh = r.header("x-amz-copy-source-range");
    if (!rh.empty()) {
      auto br = parseCopyRange(rh);
      if (!br)
        return std::unexpected(s3err::InvalidArgument("the x-amz-copy-source-range value must be of the form "
                                                      "bytes=first-last, the zero-based offsets of the first and "
                                                      "last bytes to copy"));
      // Never shortened to what the source holds: the client would get a part of
      // another size than it asked for.
      if (br->end > src->Size - 1)
        return std::unexpected(s3err::InvalidArgument("range specified is not valid for source object of size: " +
                                                      std::to_string(src->Size)));
      range = *br;
    }
    auto opened = ctx.store->Open(*src);
    if (!opened) return std::unexpected(internalError(r, opened.error()));
    blob = std::move(*opened);
    std::int64_t left = src->Size == 0 ? 0 : range.length();
    if (left > 0) {
      if (auto st = blob->seek(static_cast<std::uint64_t>(range.start)); !st)
        return std::unexpected(internalError(r, st.error()));
    }
    reader = [&blob, left](char* buf, std::size_t n) mutable -> Result<std::size_t> {
      if (left == 0) return std::size_t{0};
      auto got = blob->read(buf, static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n))));
      if (!got) return got;
      if (*got == 0) return fail("copy part: source ended early");
      left -= static_cast<std::int64_t>(*got);
      return got;
    };
  } else {
    auto made = openUpload(r);
    if (!made) return std::unexpected(made.error());
    upload = std::move(*made);
    reader = [&upload](char* buf, std::size_t n) { return upload->Read(buf, n); };
  }
  auto etag = ctx.store->Uploads().PutPart(id, *number, reader);
  if (!etag) {
    const auto& e = etag.error();
    if (!e.reading || copy) return std::unexpected(uploadError(r, e.error, id));
    logging::warn("s3 part upload refused", {{"upload", id}, {"part", *number}, {"err", e.error}});
    return std::unexpected(bodyFailure(e.error));
  }
  if (copy) {
    (void)http::WriteXML(w, 200, CopyResultXml(true, nowMs(), *etag));
    return answered();
  }
  w.headers().set("ETag", Quoted(*etag));
  upload->echoChecksums(w);
  w.writeHeader(200);
  return answered();
}

Answered completeMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto up = resolveUpload(ctx, r);
  if (!up) {
    if (up.error().code != "NoSuchUpload") return std::unexpected(up.error());
    auto rep = findRepeat(ctx, r);
    if (!rep) return std::unexpected(up.error());
    if (auto body = readCompleteBody(r); !body) return std::unexpected(body.error());
    answerRepeat(ctx, w, r, *rep);
    return answered();
  }
  const std::string& id = up->upload.id;
  auto condition = writeCondition(r);
  if (!condition) return std::unexpected(condition.error());

  auto wanted = readCompleteBody(r);
  if (!wanted) return std::unexpected(wanted.error());
  for (std::size_t i = 1; i < wanted->size(); ++i)
    if ((*wanted)[i].number <= (*wanted)[i - 1].number) return std::unexpected(s3err::InvalidPartOrder());
  store::MultipartUploads& uploads = ctx.store->Uploads();
  if (auto st = uploads.CheckParts(id, *wanted); !st) return std::unexpected(uploadError(r, st.error(), id));
  if (auto sized = partSizesAllowed(ctx, id, *wanted); !sized) return std::unexpected(sized.error());

  // Registered first, so that a repeated Complete that finds the upload gone finds this
  // one running and waits for it.
  auto a = std::make_shared<Assembly>();
  a->bucketId = up->upload.bucketId;
  a->key = up->key;
  Registration reg(*ctx.completions, id, a);
  if (reg.other()) {
    answerAssembly(ctx, w, r, *reg.other(), up->bucket, up->key);
    return answered();
  }
  // Out of reach of every other request from here on.
  auto begun = uploads.BeginCompletion(id, *wanted);
  if (!begun) {
    reg.end();
    // Taken by a completion that ended (or started) since this request looked.
    if (begun.error().is(store::ErrNoSuchUpload)) {
      if (auto rep = findRepeat(ctx, r)) {
        answerRepeat(ctx, w, r, *rep);
        return answered();
      }
    }
    return std::unexpected(uploadError(r, begun.error(), id));
  }

  // The parts are streamed, in order, into one new version by the store, which makes it
  // visible only once it is complete. A worker thread does it so that this thread can
  // keep the client's connection alive meanwhile; the worker never touches the request.
  auto job = [&completion = *begun, &a, &test = *condition, bucket = up->bucket, key = up->key, id, stop = r.ctx] {
    auto v = completion.Assemble(test, stop);
    std::optional<store::CompletedUpload> result;
    std::optional<S3Error> error;
    if (!v && (error = writeConditionError(v.error(), bucket, key))) {
      // The upload is kept: the client may complete it again once the condition holds.
      logging::info("multipart completion refused by its condition",
                    {{"bucket", bucket}, {"key", key}, {"upload", id}, {"err", v.error()}});
    } else if (!v) {
      logging::error("multipart completion failed",
                     {{"bucket", bucket}, {"key", key}, {"upload", id}, {"err", v.error()}});
      if (v.error().is(store::ErrNoSuchBucket)) error = s3err::NoSuchBucket(bucket);
      else if (stop.cancelled()) error = s3err::ServiceUnavailable("the node is stopping; complete the upload again");
      else error = s3err::InternalError(v.error().message());
    } else {
      result = store::CompletedUpload{completion.upload().bucketId, key, v->VersionID, v->ETag};
      logging::info("multipart upload completed", {{"bucket", bucket}, {"key", key}, {"upload", id},
                                                   {"parts", completion.partCount()}, {"size", v->Size}});
    }
    std::lock_guard lock(a->mu);
    a->result = std::move(result);
    a->error = std::move(error);
    a->done = true;
    a->cv.notify_all();
  };
  std::thread worker;
  try {
    worker = std::thread(std::ref(job));
  } catch (const std::system_error& e) {
    logging::warn("multipart completion runs without a worker", {{"upload", id}, {"err", e.what()}});
    job();
  }
  answerAssembly(ctx, w, r, *a, up->bucket, up->key);
  if (worker.joinable()) worker.join();  // also when the client left: the version is stored in full or not at all
  return answered();
}

Answered abortMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto up = resolveUpload(ctx, r);
  if (!up) return std::unexpected(up.error());
  const std::string& id = up->upload.id;
  if (auto st = ctx.store->Uploads().Abort(id); !st)
    return std::unexpected(uploadError(r, st.error(), id));
  logging::info("multipart upload aborted", {{"bucket", up->bucket}, {"key", up->key}, {"upload", id}});
  w.writeHeader(204);
  return answered();
}

Answered listParts(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto up = resolveUpload(ctx, r);
  if (!up) return std::unexpected(up.error());
  auto maxParts = parseLimit(r, "max-parts");
  if (!maxParts) return std::unexpected(s3err::InvalidArgument("max-parts must be a non-negative integer"));
  int marker = 0;
  if (std::string m = r.query.get("part-number-marker"); !m.empty()) {
    auto n = parsePartNumber(m);
    if (!n && m != "0") return std::unexpected(s3err::InvalidArgument("invalid part-number-marker"));
    marker = n.value_or(0);
  }
  ListPartsDoc doc;
  doc.bucket = up->bucket;
  doc.key = up->key;
  doc.uploadId = up->upload.id;
  doc.partNumberMarker = marker;
  doc.maxParts = *maxParts;
  for (const auto& p : ctx.store->Uploads().Parts(up->upload.id)) {
    if (p.number <= marker) continue;
    if (static_cast<int>(doc.parts.size()) == *maxParts) {
      doc.isTruncated = true;
      break;
    }
    doc.parts.push_back({p.number, p.modifiedMs, p.etag, p.size});
  }
  doc.nextPartNumberMarker = doc.parts.empty() ? marker : doc.parts.back().partNumber;
  (void)http::WriteXML(w, 200, ListPartsResultXml(doc));
  return answered();
}

Answered listMultipartUploads(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = ParseBucketAndKey(r.path);
  auto bucketId = ctx.store->BucketIDByName(bucket);
  if (!bucketId) return std::unexpected(s3err::NoSuchBucket(bucket));
  auto maxUploads = parseLimit(r, "max-uploads");
  if (!maxUploads) return std::unexpected(s3err::InvalidArgument("max-uploads must be a non-negative integer"));
  ListUploadsDoc doc;
  doc.bucket = bucket;
  doc.prefix = r.query.get("prefix");
  doc.keyMarker = r.query.get("key-marker");
  doc.uploadIdMarker = r.query.get("upload-id-marker");
  doc.maxUploads = *maxUploads;
  // Listed by key, then upload id.
  for (auto& u : ctx.store->Uploads().List(*bucketId, doc.prefix)) {
    bool after = doc.uploadIdMarker.empty() ? u.key > doc.keyMarker
                                            : std::tie(u.key, u.id) > std::tie(doc.keyMarker, doc.uploadIdMarker);
    if (!doc.keyMarker.empty() && !after) continue;
    if (static_cast<int>(doc.uploads.size()) == doc.maxUploads) {
      doc.isTruncated = true;
      break;
    }
    doc.uploads.push_back({std::move(u.key), std::move(u.id), u.createdMs});
  }
  if (doc.isTruncated && !doc.uploads.empty()) {
    doc.nextKeyMarker = doc.uploads.back().key;
    doc.nextUploadIdMarker = doc.uploads.back().uploadId;
  }
  (void)http::WriteXML(w, 200, ListMultipartUploadsResultXml(doc));
  return answered();
}

}  // namespace

void CreateMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  answer(w, r, createMultipartUpload(ctx, w, r));
}

void UploadPart(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  answer(w, r, uploadPart(ctx, w, r));
}

void CompleteMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  answer(w, r, completeMultipartUpload(ctx, w, r));
}

void AbortMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  answer(w, r, abortMultipartUpload(ctx, w, r));
}

void ListParts(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  answer(w, r, listParts(ctx, w, r));
}

void ListMultipartUploads(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  answer(w, r, listMultipartUploads(ctx, w, r));
}


}  // namespace kivo::s3
