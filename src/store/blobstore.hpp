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
#include <functional>
#include <string>

#include "core/error.hpp"
#include "store/store.hpp"

namespace kivo::store {

// The size of a receive buffer, and how many of them one stream may hold.
inline constexpr std::size_t kPumpBlock = 1024 * 1024;
inline constexpr std::size_t kPumpBlocks = 4;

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

}  // namespace kivo::store
