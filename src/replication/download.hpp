// Download: one content being received from a peer, chunk by chunk, into a temp file
// in the store's tmp/ directory, hashed (SHA-256 and MD5) while it arrives so the
// store can file it at the end without reading it again.
//
// A download is shared by the replicator's table and whoever handles its chunks; its
// file and hashing state are guarded by its own lock, so a chunk write never races a
// close after a disconnect. The routing fields (state, peer, offers) belong to the
// replicator and are guarded by the replicator's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "store/types.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kivo::replication {

class Download {
 public:
  enum class State { Queued, Active, Suspended };
  struct Offer {
    std::string fromNodeID;
    store::Version version;
  };

  Download(std::string contentHash, std::int64_t size, std::filesystem::path tmpDir);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const std::string contentHash;
  const std::int64_t size;  // the first offer's size: more bytes than this abort it

  // Guarded by the replicator's mu_.
  State state = State::Queued;
  std::string peer;  // the peer serving it (Active) or asked to (Queued)
  std::vector<Offer> offers;
  std::chrono::steady_clock::time_point suspendedAt{};

  // Bytes written so far (read without the lock for progress).
  std::int64_t received() const { return received_.load(); }

  enum class Append { Ok, Stale, Gap, Oversize, Failed };
  // Prepares a (re)start from the bytes received so far: creates the temp file on
  // first use and expects sequence number 0 next. Returns the offset to ask for.
  Result<std::int64_t> restart();
  // Writes a chunk. Stale: a chunk of an earlier request (dropped). Gap: a chunk went
  // missing (ask again from received()). Oversize: more than `size` bytes.
  Append append(std::uint32_t seq, std::span<const std::uint8_t> data, Error* err);
  // Whether a BlobEnd now can end this transfer: a chunk of the current request has
  // arrived, or every byte is here. (A BlobEnd of a request replaced by a resume would
  // otherwise end the download early.)
  bool endPlausible() const;
  // Closes the file (the store syncs it); the content's hashes.
  Result<store::BlobInfo> finish();
  // Hands the finished file over: the caller owns it from now on (the store takes it).
  std::filesystem::path release();
  // Closes and deletes the file (idempotent).
  void discard();
  const std::filesystem::path& path() const { return path_; }

  std::chrono::steady_clock::time_point lastChunk() const;
  // True (and the time recorded) when a progress report is due.
  bool progressDue(std::chrono::milliseconds throttle);

 private:
  const std::filesystem::path tmpDir_;
  mutable std::mutex mu_;
  std::filesystem::path path_;  // guarded by mu_
  int fd_ = -1;                 // guarded by mu_
  std::uint32_t nextSeq_ = 0;   // guarded by mu_
  EVP_MD_CTX* sha_ = nullptr;   // guarded by mu_
  EVP_MD_CTX* md5_ = nullptr;   // guarded by mu_
  std::chrono::steady_clock::time_point lastChunk_{};  // guarded by mu_
  std::chrono::steady_clock::time_point lastEmit_{};   // guarded by mu_
  std::atomic<std::int64_t> received_{0};
};

}  // namespace kivo::replication
