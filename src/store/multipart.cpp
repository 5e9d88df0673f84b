// Multipart uploads on disk (see multipart.hpp for the layout and its rules).
#include "store/multipart.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "store/internal.hpp"
#include "verid/verid.hpp"

namespace kivo::store {

namespace fs = std::filesystem;

namespace {

// How long the outcome of a finished completion is kept for clients that repeat the
// request (their answer was lost, or they timed out and retried).
constexpr auto kCompletedKeep = std::chrono::hours(24);

constexpr std::string_view kMetaMagic = "kivo-multipart 1";
constexpr std::string_view kDoneMagic = "kivo-multipart-done 1";
constexpr std::string_view kPartMagic = "kivo-part ";
constexpr std::size_t kPartHeader = 10 + 32 + 1;  // "kivo-part " + md5 hex + "\n"
constexpr std::string_view kCompleting = "complete";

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

Status pwriteAll(int fd, std::string_view data, off_t at, std::string_view context) {
  while (!data.empty()) {
    ssize_t w = ::pwrite(fd, data.data(), data.size(), at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(context, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
    at += w;
  }
  return ok();
}

// Writes `text` to dst through a temp file of its own in the same directory
// (files::writeAtomic: fsynced, renamed, then the directory fsynced). Nothing but dst is
// left behind.
Status writeSmallFile(Env& env, const fs::path& dst, std::string_view tmpPrefix, std::string_view text,
                      std::string_view what) {
  auto tag = bytes::randomHex(8);
  if (!tag) return fail(tag.error());
  const fs::path temp = dst.parent_path() / (std::string(tmpPrefix) + *tag);
  if (auto st = files::writeAtomic(dst, text, {.disk = &env, .temp = temp}); !st)
    return failWrap("write " + std::string(what), st.error());
  return ok();
}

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

// ---- The upload's "meta" file ----
//
// "kivo-multipart 1", then hex of bucket id, key and content type, the start time in ms,
// and (only when there is user metadata) one line of "name=value" pairs in hex, joined
// by ",".

std::string encodeMeta(const Upload& u) {
  std::string text = std::string(kMetaMagic) + "\n" + bytes::hexLower(u.bucketId) + "\n" + bytes::hexLower(u.key) +
                     "\n" + bytes::hexLower(u.contentType) + "\n" + std::to_string(u.createdMs) + "\n";
  if (u.meta.empty()) return text;  // uploads without it keep five lines
  std::string line;
  for (const auto& [k, v] : u.meta) {
    if (!line.empty()) line += ",";
    line += bytes::hexLower(k) + "=" + bytes::hexLower(v);
  }
  return text + line + "\n";
}

std::optional<Upload> readMeta(const fs::path& dir) {
  auto read = readLines(dir / "meta");
  if (!read) return std::nullopt;
  const auto& lines = *read;
  if ((lines.size() != 5 && lines.size() != 6) || lines[0] != kMetaMagic) return std::nullopt;
  auto b = bytes::hexDecode(lines[1]), k = bytes::hexDecode(lines[2]), c = bytes::hexDecode(lines[3]);
  if (!b || !k || !c) return std::nullopt;
  Upload u{dir.filename().string(), *b, *k, *c, 0, {}};
  try {
    u.createdMs = std::stoll(lines[4]);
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
      u.meta[*name] = *value;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return u;
}

// ---- Part files ----

struct PartFile {
  int number = 0;
  std::string md5;
  fs::path path;
  std::int64_t offset = 0;  // where the part's bytes start (after the header line)
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

std::string partHeader(std::string_view md5) { return std::string(kPartMagic) + std::string(md5) + "\n"; }

std::string partName(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%05d", n);
  return buf;
}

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
  if (!bytes::isLowerHex(md5, 32)) return std::nullopt;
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
    if (!digits || (legacy && !bytes::isLowerHex(name.substr(7), 32))) continue;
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

// The files of the parts a completion names, in its order; ErrInvalidPart naming the
// first that is missing or has another ETag.
Result<std::vector<PartFile>> selectParts(const fs::path& dir, const std::vector<PartRef>& wanted) {
  auto have = listParts(dir);
  std::vector<PartFile> out;
  for (const auto& p : wanted) {
    auto it = have.find(p.number);
    if (it == have.end() || it->second.md5 != text::asciiLower(p.etag))
      return fail(Error(ErrInvalidPart,
                        "part " + std::to_string(p.number) + " was not uploaded or its ETag does not match"));
    out.push_back(it->second);
  }
  return out;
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

// ---- Completion records: <multipart>/completed/<uploadId> ----
//
// "kivo-multipart-done 1", then hex of bucket id and key, the version id and the ETag.

fs::path completedDir(const fs::path& root) { return root / "completed"; }

Status writeCompleted(Env& env, const fs::path& dir, const std::string& id, const CompletedUpload& c) {
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return fail("create completion directory: " + ec.message());
  if (created) {
    env.Created(dir);
    if (auto st = env.SyncDir(dir.parent_path()); !st) return st;
  }
  std::string text = std::string(kDoneMagic) + "\n" + bytes::hexLower(c.bucketId) + "\n" + bytes::hexLower(c.key) +
                     "\n" + c.versionId + "\n" + c.etag + "\n";
  return writeSmallFile(env, dir / id, ".tmp-" + id + "-", text, "completion record");
}

std::optional<CompletedUpload> readCompleted(const fs::path& dir, const std::string& id) {
  auto lines = readLines(dir / id);
  if (!lines || lines->size() != 5 || (*lines)[0] != kDoneMagic) return std::nullopt;
  auto b = bytes::hexDecode((*lines)[1]), k = bytes::hexDecode((*lines)[2]);
  if (!b || !k) return std::nullopt;
  return CompletedUpload{*b, *k, (*lines)[3], (*lines)[4]};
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

// Moves an upload out of reach of every upload id, to ".<why>-<uploadId>-<tag>";
// ErrNoSuchUpload when it is already gone. A move that cannot be made durable is undone
// and reported.
Result<fs::path> detach(Env& env, const fs::path& root, std::string_view id, std::string_view why,
                        std::string_view tag) {
  // Appended piecewise: GCC 12 at -O3 reports a false -Wrestrict for "literal" + std::string&&.
  std::string name = ".";
  name.append(why).append("-").append(id).append("-").append(tag);
  const fs::path dir = root / std::string(id), away = root / name;
  if (!env.Rename(dir, away)) return fail(ErrNoSuchUpload);
  if (auto st = env.SyncDir(root); !st) {
    (void)env.Rename(away, dir);
    return fail(st.error());
  }
  return away;
}

// The upload id and version id of a completion's directory name
// (".complete-<uploadId>-<versionId>"); nullopt for any other name.
std::optional<std::pair<std::string, std::string>> parseCompleting(std::string_view name) {
  if (!name.starts_with(".") || !name.substr(1).starts_with(kCompleting)) return std::nullopt;
  name.remove_prefix(1 + kCompleting.size());
  if (name.size() != 1 + 32 + 1 + 32 || name[0] != '-' || name[33] != '-') return std::nullopt;
  std::string_view id = name.substr(1, 32), versionId = name.substr(34);
  if (!bytes::isLowerHex(id, 32) || !bytes::isLowerHex(versionId, 32)) return std::nullopt;
  return std::pair{std::string(id), std::string(versionId)};
}

// Settles a completion that was running when the process stopped: committed → the record
// that answers the client's retry (unless it was written already) and the parts go;
// not committed → the upload is restored whole under its id. Returns the number of
// leftovers removed.
int recoverCompletion(Store& store, const fs::path& root, const fs::path& dir, const std::string& id,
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
    if (auto st = store.env().Rename(dir, root / id); !st) {
      logging::warn("multipart upload not restored", {{"upload", id}, {"err", st.error()}});
      return 0;
    }
    if (auto st = store.env().SyncDir(root); !st)
      logging::warn("multipart restore not synced", {{"upload", id}, {"err", st.error()}});
    logging::info("multipart upload restored after an interrupted completion", {{"upload", id}, {"key", meta->key}});
    return removePartialParts(root / id);
  }
  if (!readCompleted(completedDir(root), id)) {
    auto v = store.GetVersion(meta->bucketId, meta->key, versionId);
    Status st = v ? writeCompleted(store.env(), completedDir(root), id,
                                   CompletedUpload{meta->bucketId, meta->key, versionId, v->ETag})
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

// ---- MultipartUploads ----

MultipartUploads::MultipartUploads(Store& store) : store_(store), root_(store.DataDir() / "multipart") {}

bool MultipartUploads::ValidUploadId(std::string_view id) { return bytes::isLowerHex(id, 32); }

Result<std::string> MultipartUploads::Create(std::string_view bucketId, std::string_view key,
                                             std::string_view contentType, const UserMeta& meta) {
  std::error_code ec;
  if (fs::create_directories(root_, ec)) {
    store_.env().Created(root_);
    if (auto st = store_.env().SyncDir(root_.parent_path()); !st) return fail(st.error());
  }
  if (ec) return fail("create multipart directory: " + ec.message());
  std::string id;
  fs::path dir;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto fresh = bytes::randomHex(16);
    if (!fresh) return fail(fresh.error());
    id = std::move(*fresh);
    dir = root_ / id;
    if (fs::create_directory(dir, ec)) {
      store_.env().Created(dir);
      break;
    }
    if (ec) return fail("create upload directory: " + ec.message());
  }
  const Upload u{id, std::string(bucketId), std::string(key), std::string(contentType), nowMs(), meta};
  Status st = writeSmallFile(store_.env(), dir / "meta", ".tmp-meta-", encodeMeta(u), "meta");
  if (st) st = store_.env().SyncDir(root_);
  if (!st) {
    fs::remove_all(dir, ec);
    return fail(st.error());
  }
  return id;
}

Result<Upload> MultipartUploads::Find(std::string_view id) const {
  if (!ValidUploadId(id)) return fail(ErrNoSuchUpload);
  auto u = readMeta(root_ / std::string(id));
  if (!u) return fail(ErrNoSuchUpload);
  return std::move(*u);
}

std::vector<Upload> MultipartUploads::List(std::string_view bucketId, std::string_view prefix) const {
  std::vector<Upload> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_, ec)) {
    if (!ValidUploadId(e.path().filename().string())) continue;
    auto u = readMeta(e.path());
    if (!u || u->bucketId != bucketId || !std::string_view(u->key).starts_with(prefix)) continue;
    all.push_back(std::move(*u));
  }
  std::sort(all.begin(), all.end(),
            [](const Upload& a, const Upload& b) { return std::tie(a.key, a.id) < std::tie(b.key, b.id); });
  return all;
}

std::vector<UploadPart> MultipartUploads::Parts(std::string_view id) const {
  std::vector<UploadPart> out;
  if (!ValidUploadId(id)) return out;
  for (const auto& [num, p] : listParts(root_ / std::string(id))) out.push_back({num, p.md5, p.size, p.mtime});
  return out;
}

std::expected<std::string, PumpFailure> MultipartUploads::PutPart(std::string_view id, int number,
                                                                  const Reader& reader) {
  auto failure = [](Error e) { return std::unexpected(PumpFailure{std::move(e), false}); };
  if (!ValidUploadId(id) || number < 1 || number > MaxPartNumber) return failure(Error(ErrNoSuchUpload));
  const fs::path dir = root_ / std::string(id);
  auto file = createTemp(store_.env(), dir, ".tmp-");
  if (!file) {
    if (!fs::exists(dir)) return failure(Error(ErrNoSuchUpload));
    return failure(Error::wrap("create part", file.error()));
  }
  // The header names the md5, known only at the end: reserved now, written then.
  const std::string placeholder = partHeader(std::string(32, '0'));
  if (auto st = pwriteAll(file->fd, placeholder, 0, "write part"); !st) return failure(st.error());
  // The part's bytes go behind the header and through MD5 on threads of their own while
  // the next ones arrive (Pump), and large parts around the page cache (DirectWriter).
  std::string etag;
  {
    DirectWriter out(file->fd, file->path, placeholder.size());
    auto pumped = Pump(reader, [&out](const char* p, std::size_t n) { return out.write(p, n); },
                       PumpDigests{.md5 = true});
    if (!pumped) return std::unexpected(pumped.error());
    if (auto st = out.finish(); !st) return failure(st.error());
    etag = std::move(pumped->md5);
  }
  if (auto st = pwriteAll(file->fd, partHeader(etag), 0, "write part"); !st) return failure(st.error());
  if (auto st = syncClose(store_.env(), *file, "sync part"); !st) return failure(st.error());
  // A part uploaded again replaces the earlier one in one rename: of two uploads of the
  // same part at once, the later rename wins and the other's file is simply replaced.
  if (auto st = store_.env().Rename(file->path, dir / partName(number)); !st) {
    if (!fs::exists(dir)) return failure(Error(ErrNoSuchUpload));
    return failure(Error::wrap("part", st.error()));
  }
  file->release();
  if (auto st = store_.env().SyncDir(dir); !st) return failure(st.error());
  return etag;
}

Status MultipartUploads::Abort(std::string_view id) {
  if (!ValidUploadId(id)) return fail(ErrNoSuchUpload);
  auto tag = bytes::randomHex(4);
  if (!tag) return fail(tag.error());
  auto away = detach(store_.env(), root_, id, "abort", *tag);
  if (!away) return fail(away.error());
  std::error_code ec;
  fs::remove_all(*away, ec);
  if (ec) logging::warn("multipart cleanup failed", {{"upload", id}, {"err", ec.message()}});
  return ok();
}

Status MultipartUploads::CheckParts(std::string_view id, const std::vector<PartRef>& parts) const {
  if (!ValidUploadId(id)) return fail(ErrNoSuchUpload);
  auto selected = selectParts(root_ / std::string(id), parts);
  if (!selected) return fail(selected.error());
  return ok();
}

std::optional<CompletedUpload> MultipartUploads::FindCompleted(std::string_view id) const {
  if (!ValidUploadId(id)) return std::nullopt;
  return readCompleted(completedDir(root_), std::string(id));
}

// ---- MultipartCompletion ----

struct MultipartCompletion::State {
  Store& store;
  fs::path root, away;
  Upload upload;
  std::string versionId;
  std::vector<PartFile> parts;
  bool settled = false;  // assembled, or given back

  // Back under its own name, for another attempt.
  void giveBack() {
    if (store.env().Rename(away, root / upload.id)) (void)store.env().SyncDir(root);
    settled = true;
  }
};

MultipartCompletion::MultipartCompletion(std::unique_ptr<State> s) : s_(std::move(s)) {}
MultipartCompletion::MultipartCompletion(MultipartCompletion&&) noexcept = default;
MultipartCompletion::~MultipartCompletion() {
  if (s_ && !s_->settled) s_->giveBack();
}

const Upload& MultipartCompletion::upload() const { return s_->upload; }
const std::string& MultipartCompletion::versionId() const { return s_->versionId; }
std::size_t MultipartCompletion::partCount() const { return s_->parts.size(); }

Result<MultipartCompletion> MultipartUploads::BeginCompletion(std::string_view id, const std::vector<PartRef>& parts) {
  auto upload = Find(id);
  if (!upload) return fail(upload.error());
  // The name carries the id the new version will have, which tells a restart whether
  // the completion committed.
  std::string versionId = store_.NewVersionID();
  auto away = detach(store_.env(), root_, id, kCompleting, versionId);
  if (!away) return fail(away.error());
  auto state = std::unique_ptr<MultipartCompletion::State>(
      new MultipartCompletion::State{store_, root_, *away, std::move(*upload), std::move(versionId), {}, false});
  MultipartCompletion c(std::move(state));
  // Chosen again now that no upload of a part can replace one: what is assembled is
  // exactly what the ETags name. On failure `c` gives the upload back.
  auto selected = selectParts(c.s_->away, parts);
  if (!selected) return fail(selected.error());
  c.s_->parts = std::move(*selected);
  return c;
}

Result<Version> MultipartCompletion::Assemble(const WriteCondition& condition, const CancelToken& stop) {
  State& s = *s_;
  if (s.settled) return fail("multipart completion already settled");
  std::size_t index = 0;
  // Each part is read once, straight from the disk (DirectReader).
  std::optional<DirectReader> cur;
  Reader reader = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    // A large upload takes minutes to assemble; a stopping node does not wait for it.
    if (auto why = stop.err()) return fail(*why);
    while (index < s.parts.size()) {
      if (auto st = s.store.env().Fault("assemble read", s.parts[index].path); !st) return fail(st.error());
      if (!cur) {
        auto opened = DirectReader::Open(s.parts[index].path, static_cast<std::uint64_t>(s.parts[index].offset));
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
  const Upload& u = s.upload;
  auto v = s.store.PutVersionWithID(s.versionId, u.bucketId, u.key, u.contentType, reader, u.meta, condition);
  cur.reset();
  if (!v) {
    s.giveBack();  // let the client retry the completion
    return fail(v.error());
  }
  s.settled = true;
  const fs::path doneDir = completedDir(s.root);
  if (auto st = writeCompleted(s.store.env(), doneDir, u.id, CompletedUpload{u.bucketId, u.key, v->VersionID, v->ETag});
      !st) {
    // The parts stay: the next start writes the record from them and the store.
    logging::warn("multipart completion record not written", {{"upload", u.id}, {"err", st.error()}});
  } else {
    std::error_code ec;
    fs::remove_all(s.away, ec);
    if (ec) logging::warn("multipart cleanup failed", {{"upload", u.id}, {"err", ec.message()}});
  }
  pruneCompleted(doneDir, false);
  return v;
}

// ---- Start-up ----

void MultipartUploads::Sweep() {
  Store& store = store_;
  const fs::path& root = root_;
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
    if (!bytes::isLowerHex(name, 32)) continue;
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

}  // namespace kivo::store
