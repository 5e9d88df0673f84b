// Streaming an upload through its consumers: the file it lands in and its digests.
//
// The calling thread receives into a few large buffers; the sink (the file write),
// MD5 and SHA-256 each run on a thread of their own over the same buffers, in order,
// so a large upload costs about its slowest stage instead of the sum of them all. A
// buffer is handed over, never copied, and is refilled only once every stage is done
// with it: memory stays at kPumpBlocks * kPumpBlock whatever the size of the stream.
// A stream that fits in one buffer runs every stage on the calling thread (no thread
// is started for a small upload).
//
// Thread-safety: Pump is safe to call concurrently; each call owns its buffers and
// threads and joins the threads before it returns. The reader only runs on the
// calling thread; the sink runs on one thread at a time, one block after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "store/types.hpp"

namespace kivo::store {

// The size of a receive buffer, and how many of them one stream may hold.
inline constexpr std::size_t kPumpBlock = 1024 * 1024;
inline constexpr std::size_t kPumpBlocks = 4;

// Buffer alignment that direct I/O accepts on every block device (4 KiB sectors).
inline constexpr std::size_t kPumpAlign = 4096;

// Which digests a stream computes.
struct PumpDigests {
  bool md5 = false;
  bool sha256 = false;
};

// What went through: the byte count and the lower-case hex digests asked for (empty
// when not asked).
struct Pumped {
  std::int64_t size = 0;
  std::string md5;
  std::string sha256;
};

// Why a stream stopped: the reader's error (reading = true) or the sink's.
struct PumpFailure {
  Error error;
  bool reading = false;
};

// Receives the stream's bytes in order, one block at a time.
using PumpSink = std::function<Status(const char* p, std::size_t n)>;

// Reads `reader` to its end, feeding every byte to `sink` (when given) and to the
// digests asked for. Stops at the first error of the reader or the sink; the sink
// then may have seen only a prefix of the stream.
std::expected<Pumped, PumpFailure> Pump(const Reader& reader, const PumpSink& sink, PumpDigests digests);

// Writes a large stream into an open file from `offset` on, around the page cache:
// copying every byte into the cache and writing it back later costs about as much CPU
// as a digest, for a file nobody reads soon. Aligned runs go to the disk straight from
// the caller's buffers through a descriptor of its own (O_DIRECT); the bytes up to the
// first aligned offset, the end and every write of a small stream (one below
// kPumpBlock first) go through `fd` and the cache. Where the file system refuses
// direct writes, everything goes through `fd`. The caller still fsyncs `fd`.
// Thread-safety: one thread at a time; `fd` must stay open until finish returns.
class DirectWriter {
 public:
  DirectWriter(int fd, const std::filesystem::path& path, std::uint64_t offset);
  ~DirectWriter();
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;
  // The next n bytes of the stream.
  Status write(const char* p, std::size_t n);
  // Writes what is still held; call once after the last write.
  Status finish();

 private:
  Status writeDirect(const char* p, std::size_t n);
  static Status pwriteAll(int fd, const char* p, std::size_t n, std::uint64_t at);
  struct AlignedDelete {
    void operator()(char* p) const;
  };

  int fd_;
  std::filesystem::path path_;
  int direct_ = -1;
  bool tried_ = false;
  std::uint64_t pos_;  // where the next byte not yet written goes (the first held one)
  std::unique_ptr<char[], AlignedDelete> bounce_;
  std::size_t held_ = 0;  // bytes in bounce_, due at pos_
};

// Reads a file from `offset` to its end around the page cache, for a large file read
// once (the parts of a multipart upload as they are assembled): aligned blocks come
// from the disk into a buffer of its own (O_DIRECT) and are copied out from there.
// Where the file system refuses direct reads, it reads through the cache.
// Thread-safety: one thread at a time.
class DirectReader {
 public:
  static Result<DirectReader> Open(const std::filesystem::path& path, std::uint64_t offset);
  DirectReader(DirectReader&& o) noexcept;
  DirectReader& operator=(DirectReader&&) = delete;
  DirectReader(const DirectReader&) = delete;
  ~DirectReader();
  // Up to n bytes into buf; 0 at the end of the file.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  DirectReader(int fd, bool direct, std::uint64_t offset) : fd_(fd), direct_(direct), pos_(offset) {}
  struct AlignedDelete {
    void operator()(char* p) const;
  };

  int fd_;
  bool direct_;
  std::uint64_t pos_;  // the file offset of the next byte handed out
  std::unique_ptr<char[], AlignedDelete> bounce_;
  std::size_t from_ = 0, to_ = 0;  // the bytes of bounce_ not handed out yet
};

}  // namespace kivo::store
