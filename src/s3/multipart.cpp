// Multipart uploads of the S3 API.
//
// An unfinished upload is a directory <data_dir>/multipart/<uploadId>/ holding "meta"
// (bucket id, key, content type, start time, user metadata) and one file per part named
// "p<5-digit number>", which starts with a line "kivo-part <md5 hex>" followed by the
// part's bytes. A part is written under a ".tmp-" name, fsynced and renamed over that
// name, so of two uploads of one part number the last rename wins whole and nothing
// else is ever removed. (Files "p<number>-<md5 hex>" without the line come from
// earlier versions and are still read.) Upload ids are 32 random lowercase hex
// characters and are checked strictly before any path is built from them. Completion
// and abort first rename the directory to a dot-name (which no upload id can address),
// so concurrent requests on the same upload see it gone.
//
// Completion assembles the parts into one version on a worker thread while the request
// thread keeps the client's connection alive, and leaves a small record
// (multipart/completed/<uploadId>) for a day, so that a client repeating the request
// gets the same answer instead of NoSuchUpload. The version id is chosen before the
// upload is renamed, and the dot-name carries it (".complete-<uploadId>-<versionId>"):
// after a crash SweepMultipart asks the store whether that version was committed. If it
// was, the record is made (when the crash came before it) and the parts go; if not, the
// upload returns under its own name with all its parts, so the client's retry succeeds.
// Aborted uploads (".abort-...") and ".tmp-" files are simply removed.
//
// Every rename and creation that an answer depends on is made durable the way the
// store's blobs are (the file fsynced, renamed, then its directory fsynced through the
// store's Env) before the client hears of it: an acknowledged part survives a power cut.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "s3/s3.hpp"
#include "s3/common.hpp"
#include "s3/range.hpp"
#include "s3/xml.hpp"
#include "s3/xml_parse.hpp"
#include "http/headers.hpp"
#include "http/util.hpp"
#include "logging/log.hpp"
#include "store/blobstore.hpp"
#include "store/catalog.hpp"
#include "verid/verid.hpp"

namespace kivo::s3 {

using namespace s3detail;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCompleteBody = 4 * 1024 * 1024;
constexpr int kMaxPartNumber = 10000;

fs::path multipartRoot(const S3Context& ctx) { return ctx.store->DataDir() / "multipart"; }

// Makes a rename or creation in dir durable.
Status syncDir(store::Catalog& store, const fs::path& dir) { return store.env().SyncDir(dir); }

bool validUploadId(std::string_view id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}


std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t mtimeMs(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  // file_clock and system_clock differ by a fixed offset; measure it once per call.
  auto sys = std::chrono::system_clock::now() +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(t - fs::file_time_type::clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// A file written in full, flushed to disk, then closed; removed on every failure.
class DurableFile {
 public:
  static Result<DurableFile> Create(const fs::path& p) {
    std::FILE* f = std::fopen(p.string().c_str(), "wbx");
    if (!f) return std::unexpected(errnoError("create " + p.filename().string(), errno));
    return DurableFile(p, f);
  }
  DurableFile(DurableFile&& o) noexcept : path_(std::move(o.path_)), f_(o.f_) { o.f_ = nullptr; }
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  DurableFile& operator=(DurableFile&&) = delete;
  ~DurableFile() {
    if (f_) {
      std::fclose(f_);
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  Status write(const char* data, std::size_t n) {
    if (std::fwrite(data, 1, n, f_) != n) return fail(errnoError("write part", errno));
    return ok();
  }
  // Overwrites the first n bytes (a header reserved before the body was written).
  Status rewriteStart(const char* data, std::size_t n) {
    if (std::fseek(f_, 0, SEEK_SET) != 0) return fail(errnoError("seek part", errno));
    return write(data, n);
  }
  // Flush, fsync and close; the file stays.
  Status commit() {
    bool good = std::fflush(f_) == 0;
#ifdef _WIN32
    good = good && _commit(_fileno(f_)) == 0;
#else
    good = good && ::fsync(fileno(f_)) == 0;
#endif
    int err = errno;
    good = (std::fclose(f_) == 0) && good;
    f_ = nullptr;
    if (!good) {
      std::error_code ec;
      fs::remove(path_, ec);
      return fail(errnoError("sync part", err));
    }
    return ok();
  }
  const fs::path& path() const { return path_; }
  // The descriptor, with what was written so far handed to the kernel: for writes
  // past that end that do not go through the FILE (pwrite).
  Result<int> flushedFd() {
    if (std::fflush(f_) != 0) return fail(errnoError("write part", errno));
    return fileno(f_);
  }

 private:
  DurableFile(fs::path p, std::FILE* f) : path_(std::move(p)), f_(f) {}
  fs::path path_;
  std::FILE* f_;
};

std::optional<std::vector<std::string>> readLines(const fs::path& p) {
  std::FILE* f = std::fopen(p.string().c_str(), "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 1 << 20) text.append(buf, n);
  std::fclose(f);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') lines.push_back(text.substr(start, i - start)), start = i + 1;
  return lines;
}

struct Meta {
  std::string bucketId, key, contentType;
  std::int64_t createdMs = 0;
  store::UserMeta userMeta;  // x-amz-meta-* of the request, for the completed version
};

// User metadata as one line: hex of name and value, each pair "name=value", joined by ",".
std::string encodeUserMetaLine(const store::UserMeta& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ",";
    out += bytes::hexLower(k) + "=" + bytes::hexLower(v);
  }
  return out;
}

constexpr std::string_view kMetaMagic = "kivo-multipart 1";

Status writeMeta(store::Catalog& store, const fs::path& dir, const Meta& m) {
  std::string text = std::string(kMetaMagic) + "\n" + bytes::hexLower(m.bucketId) + "\n" + bytes::hexLower(m.key) + "\n" +
                     bytes::hexLower(m.contentType) + "\n" + std::to_string(m.createdMs) + "\n";
  if (!m.userMeta.empty()) text += encodeUserMetaLine(m.userMeta) + "\n";  // uploads without it keep five lines
  auto f = DurableFile::Create(dir / ".tmp-meta");
  if (!f) return std::unexpected(f.error());
  if (auto st = f->write(text.data(), text.size()); !st) return st;
  if (auto st = f->commit(); !st) return st;
  std::error_code ec;
  fs::rename(dir / ".tmp-meta", dir / "meta", ec);
  if (ec) return fail("rename meta: " + ec.message());
  return syncDir(store, dir);
}

std::optional<Meta> readMeta(const fs::path& dir) {
  auto read = readLines(dir / "meta");
  if (!read) return std::nullopt;
  const auto& lines = *read;
  if ((lines.size() != 5 && lines.size() != 6) || lines[0] != kMetaMagic) return std::nullopt;
  auto b = bytes::hexDecode(lines[1]), k = bytes::hexDecode(lines[2]), c = bytes::hexDecode(lines[3]);
  if (!b || !k || !c) return std::nullopt;
  Meta m{*b, *k, *c, 0, {}};
  try {
    m.createdMs = std::stoll(lines[4]);
  } catch (...) {
    return std::nullopt;
  }
  if (lines.size() == 6) {
    std::string_view rest = lines[5];
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      auto name = bytes::hexDecode(pair.substr(0, eq)), value = bytes::hexDecode(pair.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      m.userMeta[*name] = *value;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return m;
}

struct PartFile {
  int number = 0;
  std::string md5;
  fs::path path;
  std::int64_t offset = 0;  // where the part's bytes start (after the header line)
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

constexpr std::string_view kPartMagic = "kivo-part ";
constexpr std::size_t kPartHeader = 10 + 32 + 1;  // "kivo-part " + md5 hex + "\n"

std::string partHeader(std::string_view md5) { return std::string(kPartMagic) + std::string(md5) + "\n"; }

// The md5 a part file's header line names; nullopt when it has none.
std::optional<std::string> readPartHeader(const fs::path& p) {
  std::FILE* f = std::fopen(p.string().c_str(), "rb");
  if (!f) return std::nullopt;
  char buf[kPartHeader];
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string_view h(buf, n);
  if (n != kPartHeader || !h.starts_with(kPartMagic) || h.back() != '\n') return std::nullopt;
  std::string md5(h.substr(kPartMagic.size(), 32));
  if (!validUploadId(md5)) return std::nullopt;  // 32 lowercase hex, like an upload id
  return md5;
}

// The parts of an upload by number. Of two files for one number (an old-style name
// beside a new one), the newer wins.
std::map<int, PartFile> listParts(const fs::path& dir) {
  std::map<int, PartFile> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    bool current = name.size() == 6;
    bool legacy = name.size() == 1 + 5 + 1 + 32 && name[6] == '-';
    if ((!current && !legacy) || name[0] != 'p') continue;
    bool digits = std::all_of(name.begin() + 1, name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (legacy && !validUploadId(name.substr(7)))) continue;
    int num = std::stoi(name.substr(1, 5));
    std::error_code sec;
    auto size = fs::file_size(e.path(), sec);
    if (sec) continue;
    PartFile pf{num, "", e.path(), 0, static_cast<std::int64_t>(size), mtimeMs(e.path())};
    if (legacy) {
      pf.md5 = name.substr(7);
    } else {
      auto md5 = readPartHeader(e.path());
      if (!md5) continue;
      pf.md5 = std::move(*md5);
      pf.offset = static_cast<std::int64_t>(kPartHeader);
      pf.size -= pf.offset;
    }
    auto it = parts.find(num);
    if (it == parts.end() || pf.mtime >= it->second.mtime) parts[num] = std::move(pf);
  }
  return parts;
}

std::string partName(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%05d", n);
  return buf;
}

// The files of the parts a completion names, in its order; nullopt (and the number of
// the first part that is missing or has another ETag) when one does not match.
std::optional<std::vector<PartFile>> selectParts(const fs::path& dir, const std::vector<CompletePart>& wanted,
                                                 int& bad) {
  auto have = listParts(dir);
  std::vector<PartFile> out;
  for (const auto& p : wanted) {
    auto it = have.find(p.partNumber);
    std::string etag = text::asciiLower(p.etag);
    if (it == have.end() || it->second.md5 != etag) {
      bad = p.partNumber;
      return std::nullopt;
    }
    out.push_back(it->second);
  }
  return out;
}

struct Upload {
  fs::path dir;
  Meta meta;
  std::string bucket, key, uploadId;
};

// Finds the upload a request addresses and checks that it belongs to the request's
// bucket and key.
Result<Upload> resolveUpload(const S3Context& ctx, const http::Request& r, std::optional<S3Error>& s3e) {
  auto [bucket, key] = http::ParseBucketAndKey(r.path);
  std::string id = r.query.get("uploadId");
  if (key.empty()) {
    s3e = s3err::InvalidRequest();
    return fail("no key");
  }
  auto bucketId = ctx.store->BucketIDByName(bucket);
  if (!bucketId) {
    s3e = s3err::NoSuchBucket(bucket);
    return fail("no bucket");
  }
  if (!validUploadId(id)) {
    s3e = s3err::NoSuchUpload(id);
    return fail("bad upload id");
  }
  fs::path dir = multipartRoot(ctx) / id;
  auto meta = readMeta(dir);
  if (!meta || meta->bucketId != *bucketId || meta->key != key) {
    s3e = s3err::NoSuchUpload(id);
    return fail("no upload");
  }
  return Upload{dir, std::move(*meta), bucket, key, id};
}

constexpr std::string_view kCompleting = "complete";

// Moves an upload out of reach of every upload id, to ".<why>-<uploadId>-<tag>"; nullopt
// when it is already gone. A move that cannot be made durable is undone and reported.
Result<std::optional<fs::path>> detach(const S3Context& ctx, const Upload& u, std::string_view why,
                                       std::string_view tag) {
  // Appended piecewise: GCC 12 at -O3 reports a false -Wrestrict for "literal" + std::string&&.
  std::string name = ".";
  name.append(why).append("-").append(u.uploadId).append("-").append(tag);
  fs::path away = multipartRoot(ctx) / name;
  std::error_code ec;
  fs::rename(u.dir, away, ec);
  if (ec) return std::nullopt;
  if (auto st = syncDir(*ctx.store, away.parent_path()); !st) {
    fs::rename(away, u.dir, ec);
    return fail(st.error());
  }
  return std::optional<fs::path>(away);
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
  if (n < 1 || n > kMaxPartNumber) return std::nullopt;
  return n;
}

// Parses a max-parts / max-uploads style limit: absent → 1000, above 1000 → 1000.
std::optional<int> parseLimit(const http::Request& r, const char* name) {
  if (!r.query.has(name)) return 1000;
  return ParseMaxKeys(r.query.get(name));
}

// ---- Completion ----

// How long the outcome of a finished completion is kept for clients that repeat the
// request (their answer was lost, or they timed out and retried).
constexpr auto kCompletedKeep = std::chrono::hours(24);
constexpr std::string_view kDoneMagic = "kivo-multipart-done 1";

fs::path completedDir(const fs::path& root) { return root / "completed"; }
fs::path completedDir(const S3Context& ctx) { return completedDir(multipartRoot(ctx)); }

struct Completed {
  std::string bucketId, key, versionId, etag;
};

// The record of a finished completion: <multipart>/completed/<uploadId>.
Status writeCompleted(store::Catalog& store, const fs::path& dir, const std::string& id, const Completed& c) {
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return fail("create completion directory: " + ec.message());
  if (created) {
    if (auto st = syncDir(store, dir.parent_path()); !st) return st;
  }
  std::string text = std::string(kDoneMagic) + "\n" + bytes::hexLower(c.bucketId) + "\n" + bytes::hexLower(c.key) + "\n" +
                     c.versionId + "\n" + c.etag + "\n";
  fs::path tmp = dir / (".tmp-" + id + "-" + randomHex(4));
  auto f = DurableFile::Create(tmp);
  if (!f) return std::unexpected(f.error());
  if (auto st = f->write(text.data(), text.size()); !st) return st;
  if (auto st = f->commit(); !st) return st;
  fs::rename(tmp, dir / id, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(tmp, rec);
    return fail("rename completion record: " + ec.message());
  }
  return syncDir(store, dir);
}

std::optional<Completed> readCompleted(const fs::path& dir, const std::string& id) {
  auto lines = readLines(dir / id);
  if (!lines || lines->size() != 5 || (*lines)[0] != kDoneMagic) return std::nullopt;
  auto b = bytes::hexDecode((*lines)[1]), k = bytes::hexDecode((*lines)[2]);
  if (!b || !k) return std::nullopt;
  return Completed{*b, *k, (*lines)[3], (*lines)[4]};
}

// Removes records older than kCompletedKeep; at start-up also half-written ones.
void pruneCompleted(const fs::path& dir, bool startup) {
  const std::int64_t cutoff = nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kCompletedKeep).count();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    bool tmp = name.starts_with(".tmp-");
    if ((tmp && startup) || (!tmp && mtimeMs(e.path()) < cutoff)) {
      std::error_code rec;
      fs::remove(e.path(), rec);
    }
  }
}

// A completion in progress, shared with repeated Complete requests for the same upload
// that arrive meanwhile (a client that lost its connection and retries).
struct Assembly {
  std::string bucketId, key;  // set before it is registered, then constant
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                // guarded by mu
  std::optional<Completed> result;  // guarded by mu: the stored version on success
  std::optional<S3Error> error;     // guarded by mu: the failure otherwise
};

}  // namespace

class MultipartCompletions {
 public:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Assembly>> running;  // by upload directory; guarded by mu
};

std::shared_ptr<MultipartCompletions> NewMultipartCompletions() { return std::make_shared<MultipartCompletions>(); }

namespace {

// Writes the outcome of a completion.
void answerCompleted(http::ResponseWriter& w, const http::Request& r, const std::string& bucket,
                     const std::string& key, const Completed& c, bool headerSent) {
  std::string doc = CompleteMultipartUploadResultXml(http::escapePath("/" + bucket + "/" + key), bucket, key, c.etag);
  if (headerSent) {
    (void)w.write(doc);
    return;
  }
  (void)r;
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
  std::optional<Completed> result = a.result;
  std::optional<S3Error> error = a.error;
  lock.unlock();
  if (result) return answerCompleted(w, r, bucket, key, *result, headerSent);
  S3Error e = error.value_or(s3err::InternalError("completion ended without an outcome"));
  if (headerSent) {
    (void)w.write(S3ErrorDocument(e, r.requestID));
    return;
  }
  writeError(w, r, e);
}

// Reads and parses the CompleteMultipartUpload body.
std::optional<std::vector<CompletePart>> readCompleteBody(http::Request& r, std::optional<S3Error>& s3e) {
  std::string body;
  auto upload = RequestUpload::Make(r);
  if (!upload) {
    s3e = bodyError(upload.error()).value_or(s3err::InvalidRequest(upload.error().message()));
    return std::nullopt;
  }
  char buf[16384];
  while (true) {
    auto n = (*upload)->Read(buf, sizeof buf);
    if (!n) {
      s3e = bodyFailure(n.error());
      return std::nullopt;
    }
    if (*n == 0) break;
    body.append(buf, *n);
    if (body.size() > kMaxCompleteBody) {
      s3e = s3err::MalformedXML();
      return std::nullopt;
    }
  }
  auto wanted = ParseCompleteMultipartUpload(body);
  if (!wanted) {
    s3e = s3err::MalformedXML();
    return std::nullopt;
  }
  return std::move(*wanted);
}

// A Complete for an upload that is being completed or was completed not long ago: the
// client repeats a request whose answer it lost. Answers with that completion's outcome
// and returns true; false when there is none for this bucket and key.
// `readBody`: the request body was not read yet.
bool answerRepeat(const S3Context& ctx, http::ResponseWriter& w, http::Request& r, bool readBody) {
  auto [bucket, key] = http::ParseBucketAndKey(r.path);
  std::string id = r.query.get("uploadId");
  if (key.empty() || !validUploadId(id)) return false;
  auto bucketId = ctx.store->BucketIDByName(bucket);
  if (!bucketId) return false;
  std::shared_ptr<Assembly> running;
  {
    std::lock_guard lock(ctx.completions->mu);
    auto& all = ctx.completions->running;
    if (auto it = all.find((multipartRoot(ctx) / id).string()); it != all.end()) running = it->second;
  }
  if (running && (running->bucketId != *bucketId || running->key != key)) return false;
  std::optional<Completed> done;
  if (!running) {
    done = readCompleted(completedDir(ctx), id);
    if (!done || done->bucketId != *bucketId || done->key != key) return false;
  }
  std::optional<S3Error> s3e;
  if (readBody && !readCompleteBody(r, s3e)) {
    writeError(w, r, *s3e);
    return true;
  }
  logging::info("multipart completion repeated", {{"bucket", bucket}, {"key", key}, {"upload", id}});
  if (running) answerAssembly(ctx, w, r, *running, bucket, key);
  else answerCompleted(w, r, bucket, key, *done, false);
  return true;
}

// ---- Start-up ----

// The upload id and version id of a completion's directory name
// (".complete-<uploadId>-<versionId>"); nullopt for any other name.
std::optional<std::pair<std::string, std::string>> parseCompleting(std::string_view name) {
  if (!name.starts_with(".") || !name.substr(1).starts_with(kCompleting)) return std::nullopt;
  name.remove_prefix(1 + kCompleting.size());
  if (name.size() != 1 + 32 + 1 + 32 || name[0] != '-' || name[33] != '-') return std::nullopt;
  std::string_view id = name.substr(1, 32), versionId = name.substr(34);
  if (!validUploadId(id) || !validUploadId(versionId)) return std::nullopt;
  return std::pair{std::string(id), std::string(versionId)};
}

// Removes the ".tmp-" files a crash left in an upload (parts being written); returns how many.
int removePartialParts(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    if (f.path().filename().string().starts_with(".tmp-")) {
      std::error_code fec;
      if (fs::remove(f.path(), fec)) ++removed;
    }
  }
  return removed;
}

// Settles a completion that was running when the process stopped: committed → the record
// that answers the client's retry (unless it was written already) and the parts go;
// not committed → the upload is restored whole under its id. Returns the number of
// leftovers removed.
int recoverCompletion(store::Catalog& store, const fs::path& root, const fs::path& dir, const std::string& id,
                      const std::string& versionId) {
  std::error_code ec;
  auto meta = readMeta(dir);
  if (!meta) {
    // Only a completion that wrote its record removes the meta file.
    fs::remove_all(dir, ec);
    return 1;
  }
  auto committed = store.HasVersion(meta->bucketId, meta->key, versionId);
  if (!committed) {
    // Left as it is for the next start: guessing either way could lose the upload.
    logging::warn("multipart completion not settled", {{"upload", id}, {"err", committed.error()}});
    return 0;
  }
  if (!*committed) {
    fs::rename(dir, root / id, ec);
    if (ec) {
      logging::warn("multipart upload not restored", {{"upload", id}, {"err", ec.message()}});
      return 0;
    }
    if (auto st = syncDir(store, root); !st) logging::warn("multipart restore not synced", {{"upload", id}, {"err", st.error()}});
    logging::info("multipart upload restored after an interrupted completion", {{"upload", id}, {"key", meta->key}});
    return removePartialParts(root / id);
  }
  if (!readCompleted(completedDir(root), id)) {
    auto v = store.GetVersion(meta->bucketId, meta->key, versionId);
    Status st = v ? writeCompleted(store, completedDir(root), id, Completed{meta->bucketId, meta->key, versionId, v->ETag})
                  : Status(std::unexpected(v.error()));
    if (!st) {
      logging::warn("multipart completion record not written", {{"upload", id}, {"err", st.error()}});
      return 0;
    }
  }
  fs::remove_all(dir, ec);
  logging::info("multipart completion recovered", {{"upload", id}, {"key", meta->key}, {"version", versionId}});
  return 1;
}

}  // namespace

void CreateMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = http::ParseBucketAndKey(r.path);
  if (key.empty()) return writeError(w, r, s3err::InvalidRequest());
  auto bucketId = ctx.store->BucketIDByName(bucket);
  if (!bucketId) return writeError(w, r, s3err::NoSuchBucket(bucket));
  const std::string contentType = uploadContentType(r);
  auto userMeta = requestUserMeta(r);
  if (!userMeta) return writeError(w, r, userMeta.error());

  fs::path root = multipartRoot(ctx);
  std::error_code ec;
  if (fs::create_directories(root, ec)) {
    if (auto st = syncDir(*ctx.store, root.parent_path()); !st) return writeInternal(w, r, st.error());
  }
  if (ec) return writeInternal(w, r, Error("create multipart directory: " + ec.message()));
  std::string id;
  fs::path dir;
  for (int attempt = 0; attempt < 8; ++attempt) {
    id = randomHex(16);
    dir = root / id;
    if (fs::create_directory(dir, ec)) break;
    if (ec) return writeInternal(w, r, Error("create upload directory: " + ec.message()));
  }
  Status st = writeMeta(*ctx.store, dir, Meta{*bucketId, key, contentType, nowMs(), std::move(*userMeta)});
  if (st) st = syncDir(*ctx.store, root);
  if (!st) {
    fs::remove_all(dir, ec);
    return writeInternal(w, r, st.error());
  }
  logging::info("multipart upload started", {{"bucket", bucket}, {"key", key}, {"upload", id}});
  (void)http::WriteXML(w, 200, InitiateMultipartUploadResultXml(bucket, key, id));
}

void UploadPart(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto number = parsePartNumber(r.query.get("partNumber"));
  if (!number) return writeError(w, r, s3err::InvalidArgument("part number must be an integer between 1 and 10000"));
  std::optional<S3Error> s3e;
  auto up = resolveUpload(ctx, r, s3e);
  if (!up) return writeError(w, r, *s3e);

  auto file = DurableFile::Create(up->dir / (".tmp-" + randomHex(8)));
  if (!file) {
    if (!fs::exists(up->dir)) return writeError(w, r, s3err::NoSuchUpload(up->uploadId));
    return writeInternal(w, r, file.error());
  }
  // The header names the md5, known only at the end: reserved now, written then.
  const std::string placeholder = partHeader(std::string(32, '0'));
  if (auto st = file->write(placeholder.data(), placeholder.size()); !st) return writeInternal(w, r, st.error());
  // The part's bytes go to the file and through MD5 on threads of their own while the
  // next ones arrive (store::Pump).
  store::Reader reader;
  std::optional<store::BlobFile> blob;
  std::unique_ptr<RequestUpload> upload;
  bool copy = r.hasHeader("x-amz-copy-source");
  if (copy) {
    // UploadPartCopy: the part's bytes come from a stored version (optionally a range).
    auto cs = parseCopySource(r.header("x-amz-copy-source"));
    if (!cs) return writeError(w, r, s3err::InvalidArgument(cs.error().message()));
    auto srcId = ctx.store->BucketIDByName(cs->bucket);
    if (!srcId) return writeError(w, r, s3err::NoSuchBucket(cs->bucket));
    auto src = cs->versionId.empty() ? ctx.store->GetCurrent(*srcId, cs->key)
                                     : ctx.store->GetVersion(*srcId, cs->key, cs->versionId);
    if (!src && !src.error().is(store::ErrNoSuchKey) && !src.error().is(store::ErrNoSuchVersion) &&
        !src.error().is(store::ErrNoSuchBucket))
      return writeInternal(w, r, src.error());
    if (!src || src->Deleted) return writeError(w, r, s3err::NoSuchKey(cs->bucket, cs->key));
    ByteRange range{0, src->Size - 1};
    std::string rh = r.header("x-amz-copy-source-range");
    if (!rh.empty()) {
      auto br = parseCopyRange(rh);
      if (!br)
        return writeError(w, r, s3err::InvalidArgument("the x-amz-copy-source-range value must be of the form "
                                                       "bytes=first-last, the zero-based offsets of the first and "
                                                       "last bytes to copy"));
      // Never shortened to what the source holds: the client would get a part of
      // another size than it asked for.
      if (br->end > src->Size - 1)
        return writeError(w, r, s3err::InvalidArgument("range specified is not valid for source object of size: " +
                                                       std::to_string(src->Size)));
      range = *br;
    }
    auto opened = ctx.store->Open(*src);
    if (!opened) return writeInternal(w, r, opened.error());
    blob = std::move(*opened);
    std::int64_t left = src->Size == 0 ? 0 : range.length();
    if (left > 0) {
      if (auto st = blob->seek(static_cast<std::uint64_t>(range.start)); !st) return writeInternal(w, r, st.error());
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
    auto made = RequestUpload::Make(r);
    if (!made) return writeError(w, r, bodyError(made.error()).value_or(s3err::InvalidRequest(made.error().message())));
    upload = std::move(*made);
    reader = [&upload](char* buf, std::size_t n) { return upload->Read(buf, n); };
  }
  // The bytes go behind the header through the descriptor, and large parts around the
  // page cache (store::DirectWriter).
  auto fd = file->flushedFd();
  if (!fd) return writeInternal(w, r, fd.error());
  store::DirectWriter out(*fd, file->path(), placeholder.size());
  auto pumped = store::Pump(reader, [&out](const char* p, std::size_t n) { return out.write(p, n); },
                            store::PumpDigests{.md5 = true});
  if (pumped) {
    if (auto st = out.finish(); !st) return writeInternal(w, r, st.error());
  }
  if (!pumped) {
    const auto& e = pumped.error();
    if (!e.reading || copy) return writeInternal(w, r, e.error);
    logging::warn("s3 part upload refused", {{"upload", up->uploadId}, {"part", *number}, {"err", e.error}});
    return writeError(w, r, bodyFailure(e.error));
  }
  const std::string& etag = pumped->md5;
  const std::string header = partHeader(etag);
  if (auto st = file->rewriteStart(header.data(), header.size()); !st) return writeInternal(w, r, st.error());
  fs::path tmp = file->path();
  if (auto st = file->commit(); !st) return writeInternal(w, r, st.error());
  // A part uploaded again replaces the earlier one in one rename: of two uploads of the
  // same part at once, the later rename wins and the other's file is simply replaced.
  std::error_code ec;
  fs::rename(tmp, up->dir / partName(*number), ec);
  if (ec) {
    std::error_code rec;
    fs::remove(tmp, rec);
    if (!fs::exists(up->dir)) return writeError(w, r, s3err::NoSuchUpload(up->uploadId));
    return writeInternal(w, r, Error("rename part: " + ec.message()));
  }
  if (auto st = syncDir(*ctx.store, up->dir); !st) return writeInternal(w, r, st.error());
  if (copy) {
    (void)http::WriteXML(w, 200, CopyResultXml(true, nowMs(), etag));
    return;
  }
  w.headers().set("ETag", Quoted(etag));
  w.writeHeader(200);
}

void CompleteMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::optional<S3Error> s3e;
  auto up = resolveUpload(ctx, r, s3e);
  if (!up) {
    if (s3e->code == "NoSuchUpload" && answerRepeat(ctx, w, r, true)) return;
    return writeError(w, r, *s3e);
  }

  auto wanted = readCompleteBody(r, s3e);
  if (!wanted) return writeError(w, r, *s3e);
  for (std::size_t i = 1; i < wanted->size(); ++i)
    if ((*wanted)[i].partNumber <= (*wanted)[i - 1].partNumber) return writeError(w, r, s3err::InvalidPartOrder());

  auto invalidPart = [](int n) {
    return s3err::InvalidPart("part " + std::to_string(n) + " was not uploaded or its ETag does not match");
  };
  int bad = 0;
  if (!selectParts(up->dir, *wanted, bad)) return writeError(w, r, invalidPart(bad));

  // Registered first, so that a repeated Complete that finds the upload gone finds this
  // one running and waits for it.
  auto a = std::make_shared<Assembly>();
  a->bucketId = up->meta.bucketId;
  a->key = up->key;
  const std::string regKey = up->dir.string();
  std::shared_ptr<Assembly> other;
  {
    std::lock_guard lock(ctx.completions->mu);
    auto [it, inserted] = ctx.completions->running.try_emplace(regKey, a);
    if (!inserted) {
      std::lock_guard olock(it->second->mu);
      // One that failed and gave the upload back is over: this request tries anew.
      if (it->second->done && it->second->error) it->second = a;
      else other = it->second;
    }
  }
  if (other) return answerAssembly(ctx, w, r, *other, up->bucket, up->key);
  auto unregister = [&] {
    std::lock_guard lock(ctx.completions->mu);
    auto& all = ctx.completions->running;
    if (auto it = all.find(regKey); it != all.end() && it->second == a) all.erase(it);
  };
  // Out of reach of every other request from here on. The name carries the id the new
  // version will have, which tells a restart whether the completion committed.
  const std::string versionId = verid::New();
  auto detached = detach(ctx, *up, kCompleting, versionId);
  if (!detached || !*detached) {
    unregister();
    if (!detached) return writeInternal(w, r, detached.error());
    if (answerRepeat(ctx, w, r, false)) return;
    return writeError(w, r, s3err::NoSuchUpload(up->uploadId));
  }
  const auto& away = *detached;
  // Chosen again now that no upload of a part can replace one: what is assembled is
  // exactly what the ETags name.
  auto parts = selectParts(*away, *wanted, bad);
  if (!parts) {
    std::error_code ec;
    fs::rename(*away, up->dir, ec);
    if (!ec) (void)syncDir(*ctx.store, up->dir.parent_path());
    unregister();
    return writeError(w, r, invalidPart(bad));
  }

  // The parts are streamed, in order, into one new version by the store, which makes it
  // visible only once it is complete. A worker thread does it so that this thread can
  // keep the client's connection alive meanwhile; the worker never touches the request.
  auto job = [store = ctx.store, a, meta = up->meta, bucket = up->bucket, key = up->key, id = up->uploadId,
              versionId, dir = up->dir, away = *away, parts = std::move(*parts), doneDir = completedDir(ctx)] {
    std::size_t index = 0;
    // Each part is read once, straight from the disk (store::DirectReader).
    std::optional<store::DirectReader> cur;
    store::Reader reader = [&](char* buf, std::size_t n) -> Result<std::size_t> {
      while (index < parts.size()) {
        if (!cur) {
          auto opened = store::DirectReader::Open(parts[index].path, static_cast<std::uint64_t>(parts[index].offset));
          if (!opened) return failWrap("open part", opened.error());
          cur.emplace(std::move(*opened));
        }
        auto got = cur->read(buf, n);
        if (!got) return failWrap("read part", got.error());
        if (*got > 0) return got;
        cur.reset();
        ++index;
      }
      return std::size_t{0};
    };
    auto v = store->PutVersionWithID(versionId, meta.bucketId, key, meta.contentType, reader, meta.userMeta);
    cur.reset();
    std::error_code ec;
    std::optional<Completed> result;
    std::optional<S3Error> error;
    if (!v) {
      fs::rename(away, dir, ec);  // let the client retry the completion
      if (!ec) (void)store->env().SyncDir(dir.parent_path());
      logging::error("multipart completion failed", {{"bucket", bucket}, {"key", key}, {"upload", id}, {"err", v.error()}});
      error = v.error().is(store::ErrNoSuchBucket) ? s3err::NoSuchBucket(bucket) : s3err::InternalError(v.error().message());
    } else {
      result = Completed{meta.bucketId, key, v->VersionID, v->ETag};
      if (auto st = writeCompleted(*store, doneDir, id, *result); !st) {
        // The parts stay: the next start writes the record from them and the store.
        logging::warn("multipart completion record not written", {{"upload", id}, {"err", st.error()}});
      } else {
        fs::remove_all(away, ec);
        if (ec) logging::warn("multipart cleanup failed", {{"upload", id}, {"err", ec.message()}});
      }
      pruneCompleted(doneDir, false);
      logging::info("multipart upload completed",
                    {{"bucket", bucket}, {"key", key}, {"upload", id}, {"parts", parts.size()}, {"size", v->Size}});
    }
    std::lock_guard lock(a->mu);
    a->result = std::move(result);
    a->error = std::move(error);
    a->done = true;
    a->cv.notify_all();
  };
  std::thread worker;
  try {
    worker = std::thread(job);
  } catch (const std::system_error& e) {
    logging::warn("multipart completion runs without a worker", {{"upload", up->uploadId}, {"err", e.what()}});
    job();
  }
  answerAssembly(ctx, w, r, *a, up->bucket, up->key);
  if (worker.joinable()) worker.join();  // also when the client left: the version is stored in full or not at all
  unregister();
}

void AbortMultipartUpload(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::optional<S3Error> s3e;
  auto up = resolveUpload(ctx, r, s3e);
  if (!up) return writeError(w, r, *s3e);
  auto away = detach(ctx, *up, "abort", randomHex(4));
  if (!away) return writeInternal(w, r, away.error());
  if (!*away) return writeError(w, r, s3err::NoSuchUpload(up->uploadId));
  std::error_code ec;
  fs::remove_all(**away, ec);
  if (ec) logging::warn("multipart cleanup failed", {{"upload", up->uploadId}, {"err", ec.message()}});
  logging::info("multipart upload aborted", {{"bucket", up->bucket}, {"key", up->key}, {"upload", up->uploadId}});
  w.writeHeader(204);
}

void ListParts(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::optional<S3Error> s3e;
  auto up = resolveUpload(ctx, r, s3e);
  if (!up) return writeError(w, r, *s3e);
  auto maxParts = parseLimit(r, "max-parts");
  if (!maxParts) return writeError(w, r, s3err::InvalidArgument("max-parts must be a non-negative integer"));
  int marker = 0;
  if (std::string m = r.query.get("part-number-marker"); !m.empty()) {
    auto n = parsePartNumber(m);
    if (!n && m != "0") return writeError(w, r, s3err::InvalidArgument("invalid part-number-marker"));
    marker = n.value_or(0);
  }
  ListPartsDoc doc;
  doc.bucket = up->bucket;
  doc.key = up->key;
  doc.uploadId = up->uploadId;
  doc.partNumberMarker = marker;
  doc.maxParts = *maxParts;
  for (const auto& [num, p] : listParts(up->dir)) {
    if (num <= marker) continue;
    if (static_cast<int>(doc.parts.size()) == *maxParts) {
      doc.isTruncated = true;
      break;
    }
    doc.parts.push_back({num, p.mtime, p.md5, p.size});
  }
  doc.nextPartNumberMarker = doc.parts.empty() ? marker : doc.parts.back().partNumber;
  (void)http::WriteXML(w, 200, ListPartsResultXml(doc));
}

void ListMultipartUploads(const S3Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto [bucket, key] = http::ParseBucketAndKey(r.path);
  auto bucketId = ctx.store->BucketIDByName(bucket);
  if (!bucketId) return writeError(w, r, s3err::NoSuchBucket(bucket));
  auto maxUploads = parseLimit(r, "max-uploads");
  if (!maxUploads) return writeError(w, r, s3err::InvalidArgument("max-uploads must be a non-negative integer"));
  ListUploadsDoc doc;
  doc.bucket = bucket;
  doc.prefix = r.query.get("prefix");
  doc.keyMarker = r.query.get("key-marker");
  doc.uploadIdMarker = r.query.get("upload-id-marker");
  doc.maxUploads = *maxUploads;

  std::vector<UploadEntry> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(multipartRoot(ctx), ec)) {
    std::string id = e.path().filename().string();
    if (!validUploadId(id)) continue;
    auto meta = readMeta(e.path());
    if (!meta || meta->bucketId != *bucketId || !std::string_view(meta->key).starts_with(doc.prefix)) continue;
    all.push_back({meta->key, id, meta->createdMs});
  }
  std::sort(all.begin(), all.end(),
            [](const UploadEntry& a, const UploadEntry& b) { return std::tie(a.key, a.uploadId) < std::tie(b.key, b.uploadId); });
  for (auto& u : all) {
    bool after = doc.uploadIdMarker.empty() ? u.key > doc.keyMarker
                                            : std::tie(u.key, u.uploadId) > std::tie(doc.keyMarker, doc.uploadIdMarker);
    if (!doc.keyMarker.empty() && !after) continue;
    if (static_cast<int>(doc.uploads.size()) == doc.maxUploads) {
      doc.isTruncated = true;
      break;
    }
    doc.uploads.push_back(std::move(u));
  }
  if (doc.isTruncated && !doc.uploads.empty()) {
    doc.nextKeyMarker = doc.uploads.back().key;
    doc.nextUploadIdMarker = doc.uploads.back().uploadId;
  }
  (void)http::WriteXML(w, 200, ListMultipartUploadsResultXml(doc));
}

void SweepMultipart(store::Catalog& store) {
  fs::path root = store.DataDir() / "multipart";
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  // Names first: entries are renamed and removed on the way.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(root, ec)) entries.push_back(e.path());
  int removed = 0;
  for (const auto& path : entries) {
    std::string name = path.filename().string();
    std::error_code rec;
    if (auto c = parseCompleting(name)) {
      removed += recoverCompletion(store, root, path, c->first, c->second);
      continue;
    }
    if (name.starts_with(".")) {
      // An upload being aborted when the process stopped.
      fs::remove_all(path, rec);
      ++removed;
      continue;
    }
    if (!validUploadId(name)) continue;
    if (!fs::exists(path / "meta", rec)) {
      fs::remove_all(path, rec);  // creation did not finish
      ++removed;
      continue;
    }
    removed += removePartialParts(path);
  }
  pruneCompleted(completedDir(root), true);
  if (removed > 0) logging::info("multipart leftovers removed", {{"count", removed}});
}

}  // namespace kivo::s3
