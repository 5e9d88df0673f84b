/*
 * Receives one content in order: restart opens the temp file or rewinds the expected sequence
 * number, append writes and hashes each chunk, and finish closes the file and yields the digests.
 * After that, release gives the file away, or discard deletes it, which the destructor also does
 * for a file nobody took. The byte count is the write offset as well as the resume point, so it
 * must stay in step with the hashes.
 */
#include "replication/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <utility>

#include "core/bytes.hpp"

namespace kivo::replication {

Download::Download(std::string hash, std::int64_t sz, std::filesystem::path tmpDir)
    : contentHash(std::move(hash)), size(sz), tmpDir_(std::move(tmpDir)) {}

Download::~Download() { discard(); }

Result<std::int64_t> Download::restart() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    // A path without an open descriptor means that finish or discard has already closed the file.
    if (!path_.empty()) return fail("download already finished");
    auto suffix = bytes::random(8);
    if (!suffix) return fail(suffix.error());
    auto p = tmpDir_ / ("kivo-blob-" + contentHash.substr(0, 16) + "-" + bytes::hexLower(*suffix));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errnoError("create " + p.string(), errno));
    fd_ = fd;
    path_ = std::move(p);
    sha_ = EVP_MD_CTX_new();
    md5_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
  }
  // Only the sequence restarts; the byte count and hashes carry on. After 5000 bytes this returns
  // 5000, and the new chunk 0 is written there.
  nextSeq_ = 0;
  lastChunk_ = std::chrono::steady_clock::now();
  return received_.load();
}

Download::Append Download::append(std::uint32_t seq, std::span<const std::uint8_t> data, Error* err) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return Append::Stale;
  // Expecting 0 and getting 5 is Stale; expecting 3 and getting 5 is Gap.
  if (seq != nextSeq_) return nextSeq_ == 0 ? Append::Stale : Append::Gap;
  const std::int64_t at = received_.load();
  if (at + static_cast<std::int64_t>(data.size()) > size) return Append::Oversize;
  std::size_t done = 0;
  // A short write continues from where it stopped. If writing fails, the count and hashes have not
  // moved yet, so a repeated chunk overwrites the same range.
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (err) *err = errnoError("write " + path_.string(), n < 0 ? errno : EIO);
      return Append::Failed;
    }
    done += static_cast<std::size_t>(n);
  }
  EVP_DigestUpdate(sha_, data.data(), data.size());
  EVP_DigestUpdate(md5_, data.data(), data.size());
  received_ += static_cast<std::int64_t>(data.size());
  ++nextSeq_;
  lastChunk_ = std::chrono::steady_clock::now();
  return Append::Ok;
}

Result<store::BlobInfo> Download::finish() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return fail("download not started");
  // Not synced here: the store syncs the contents of a batch together before the commit
  // that makes them visible, and this thread goes on with the peer's next frames. The
  // write-out starts now, so that sync has less left to wait for (a hint: its failure
  // changes nothing).
#ifdef __linux__
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  if (::close(fd_) != 0) {
    // Cleared even when close fails, so that discard does not close the same descriptor number
    // again.
    fd_ = -1;
    return fail(errnoError("close " + path_.string(), errno));
  }
  fd_ = -1;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  store::BlobInfo info;
  EVP_DigestFinal_ex(sha_, md, &n);
  info.ContentHash = bytes::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
  EVP_DigestFinal_ex(md5_, md, &n);
  info.ETag = bytes::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
  info.Size = received_.load();
  return info;
}

std::filesystem::path Download::release() {
  std::lock_guard lk(mu_);
  // Emptying path_ is what keeps the destructor from deleting the file.
  return std::exchange(path_, {});
}

void Download::discard() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) {
    // The error_code overload does not throw on a failed removal, which matters because the
    // destructor comes through here.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  EVP_MD_CTX_free(sha_);
  EVP_MD_CTX_free(md5_);
  sha_ = md5_ = nullptr;
}

bool Download::endPlausible() const {
  std::lock_guard lk(mu_);
  return nextSeq_ > 0 || received_.load() == size;
}

std::chrono::steady_clock::time_point Download::lastChunk() const {
  std::lock_guard lk(mu_);
  return lastChunk_;
}

bool Download::progressDue(std::chrono::milliseconds throttle) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  // A zero lastEmit_ means nothing was reported yet. With a 500 ms throttle, calls at 0, 300 and
  // 600 ms return true, false, true.
  if (lastEmit_ != std::chrono::steady_clock::time_point{} && now - lastEmit_ < throttle) return false;
  lastEmit_ = now;
  return true;
}

}  // namespace kivo::replication
