// Multipart uploads: their files on disk, and their assembly into one version.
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
// A completion leaves a small record (multipart/completed/<uploadId>) for a day, so
// that a client repeating the request gets the same answer instead of NoSuchUpload. The
// version id is chosen before the upload is renamed, and the dot-name carries it
// (".complete-<uploadId>-<versionId>"): after a crash Sweep asks the store
// whether that version was committed. If it was, the record is made (when the crash
// came before it) and the parts go; if not, the upload returns under its own name with
// all its parts, so the client's retry succeeds. Aborted uploads (".abort-...") and
// ".tmp-" files are simply removed.
//
// Every rename and creation that an answer depends on is made durable the way blobs
// are (the file fsynced, renamed, then its directory fsynced through the store's Env)
// before the call returns: an acknowledged part survives a power cut.
//
// Thread-safety: MultipartUploads holds no state of its own beyond the store it works
// on; any number of threads may call it at once, on the same upload too (the renames
// above decide who wins). A MultipartCompletion belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/blobstore.hpp"
#include "store/store.hpp"

namespace kivo::store {

// No upload under that id (never made, aborted, completed, or the id is malformed).
inline const ErrorKind ErrNoSuchUpload{"no such upload"};
// A completion named a part that was not uploaded or has another ETag.
inline const ErrorKind ErrInvalidPart{"invalid part"};

inline constexpr int MaxPartNumber = 10000;

// An unfinished upload, as its "meta" file describes it.
struct Upload {
  std::string id;
  std::string bucketId, key, contentType;
  std::int64_t createdMs = 0;
  UserMeta meta;  // for the completed version
};

// A stored part of an upload.
struct UploadPart {
  int number = 0;
  std::string etag;  // lowercase hex MD5 of the part's bytes
  std::int64_t size = 0;
  std::int64_t modifiedMs = 0;
};

// A part a completion names, in the order the object takes them.
struct PartRef {
  int number = 0;
  std::string etag;  // hex MD5 (any case), without quotes
};

// The outcome of a finished completion, kept for a day for repeated requests.
struct CompletedUpload {
  std::string bucketId, key, versionId, etag;
};

class MultipartCompletion;

class MultipartUploads {
 public:
  explicit MultipartUploads(Store& store);

  // 32 lowercase hex characters: the only ids a path is ever built from.
  static bool ValidUploadId(std::string_view id);

  // Starts an upload of `key` in the bucket; returns its id.
  Result<std::string> Create(std::string_view bucketId, std::string_view key, std::string_view contentType,
                             const UserMeta& meta);
  // The upload under `id`; ErrNoSuchUpload when there is none.
  Result<Upload> Find(std::string_view id) const;
  // The unfinished uploads of a bucket whose key starts with `prefix`, by key, then id.
  std::vector<Upload> List(std::string_view bucketId, std::string_view prefix) const;
  // The parts of an upload by number (empty when it is gone).
  std::vector<UploadPart> Parts(std::string_view id) const;

  // Stores part `number` (1..MaxPartNumber) of an upload from `reader` and returns its
  // ETag. A part uploaded again replaces the earlier one. Fails with the reader's error
  // (reading = true) or the disk's; ErrNoSuchUpload when the upload went away meanwhile.
  // Nothing is left behind on failure.
  std::expected<std::string, PumpFailure> PutPart(std::string_view id, int number, const Reader& reader);

  // Removes an upload and its parts; ErrNoSuchUpload when it is gone already.
  Status Abort(std::string_view id);

  // Whether every part named is stored with that ETag; ErrInvalidPart (naming the first
  // that is not) otherwise.
  Status CheckParts(std::string_view id, const std::vector<PartRef>& parts) const;
  // Takes the upload out of reach of every other request (ErrNoSuchUpload when another
  // took it first) and checks the parts again, now that none can be replaced
  // (ErrInvalidPart: the upload is given back).
  Result<MultipartCompletion> BeginCompletion(std::string_view id, const std::vector<PartRef>& parts);
  // The outcome of a completion of `id` finished in the last day.
  std::optional<CompletedUpload> FindCompleted(std::string_view id) const;

  // Settles what a crash interrupted: a completion that committed its version gets the
  // record that answers a retry, one that did not gives the upload back whole; partial
  // parts, aborted uploads and half-written records are removed. Run before uploads
  // are served.
  void Sweep();

 private:
  Store& store_;
  std::filesystem::path root_;
};

// An upload being completed: taken out of reach under ".complete-<id>-<versionId>".
// Assemble streams the parts into the version; a completion that is dropped without
// assembling gives the upload back.
class MultipartCompletion {
 public:
  MultipartCompletion(MultipartCompletion&&) noexcept;
  MultipartCompletion& operator=(MultipartCompletion&&) = delete;
  MultipartCompletion(const MultipartCompletion&) = delete;
  MultipartCompletion& operator=(const MultipartCompletion&) = delete;
  ~MultipartCompletion();

  const Upload& upload() const;
  const std::string& versionId() const;
  std::size_t partCount() const;

  // Streams the parts, in order, into the new version, which the store makes visible
  // only once it is complete; then writes the record that answers a repeated request
  // and removes the parts. On failure the upload returns under its id for another
  // attempt (also when the version fails `condition`, tested as it commits); so it does
  // when `stop` ends first (ErrCancelled or ErrDeadlineExceeded: the node is stopping and
  // the client retries later). Call once.
  Result<Version> Assemble(const WriteCondition& condition = {}, const CancelToken& stop = CancelToken::make());

 private:
  friend class MultipartUploads;
  struct State;
  explicit MultipartCompletion(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kivo::store
