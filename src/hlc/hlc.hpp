// Hybrid logical clock.
//
// A Stamp is (wall milliseconds, 32-bit counter, node id). Its text form
// "%015d:%010d:%s" sorts byte-wise in the same order as Compare, which is why the
// store keeps and compares stamps as text. A Clock issues strictly increasing stamps
// for local events (Now) and merges stamps seen from peers (Update) so that a later
// local stamp sorts after everything this node has seen.
//
// A clock reads physical time through its own time source, given at construction
// (tests pass one they control); the default is the system wall clock.
//
// Thread-safety: Clock operations take the clock's own mutex for their whole
// duration (including the persist callback). Parse, Compare, Encode and Quote are
// pure. physicalNow may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::hlc {

// How far ahead of physical time a stamp from a peer may be. A stamp beyond it is
// refused before any clock sees it: Update would carry this node's clock (and every
// stamp it issues after) that far ahead, and its other peers would refuse its writes.
inline constexpr std::int64_t maxFutureSkewMs = 24LL * 60 * 60 * 1000;

struct Stamp {
  std::int64_t WallMs = 0;
  std::uint32_t Counter = 0;
  std::string NodeID;

  // "%015d:%010d:%s".
  std::string Encode() const;
  bool operator==(const Stamp&) const = default;
};

// Whether stamp is further ahead of physicalNowMs than maxFutureSkewMs.
inline bool tooFarAhead(const Stamp& stamp, std::int64_t physicalNowMs) {
  return stamp.WallMs > physicalNowMs + maxFutureSkewMs;
}

// -1, 0 or +1: wall (signed), then counter (unsigned), then node id byte-wise.
int Compare(const Stamp& a, const Stamp& b);

// Reads a stamp text; padding is not required. Errors:
//   hlc: bad stamp "<text>"
//   hlc: bad wall in "<text>": <number parser error>
//   hlc: bad counter in "<text>": <number parser error>
Result<Stamp> Parse(std::string_view text);

// The current physical time in ms since the Unix epoch (the system wall clock, not
// monotonic).
std::int64_t physicalNow();

// A clock's physical time in ms since the Unix epoch; called under the clock's mutex.
using TimeSource = std::function<std::int64_t()>;

// Called with the new (wall, counter) after every Now and Update, under the clock's mutex.
using PersistFn = std::function<void(std::int64_t wallMs, std::uint32_t counter)>;

class Clock {
 public:
  // An empty `now` reads the system wall clock (physicalNow).
  Clock(std::string nodeID, std::int64_t lastWall, std::uint32_t lastCounter, PersistFn persist = {},
        TimeSource now = {});

  // A stamp for a local event, strictly greater than every stamp issued or merged before.
  Stamp Now();
  // Merges a remote stamp; the result carries this node's id and is greater than both
  // the remote stamp and every earlier local stamp.
  Stamp Update(const Stamp& remote);

  std::string nodeID() const;
  // The node id later stamps carry (a node set up after it first started takes the
  // id its setup names); the wall and counter go on rising.
  void SetNodeID(std::string nodeID);

 private:
  mutable std::mutex mu_;
  std::string nodeID_;      // guarded by mu_
  std::int64_t wallMs_;     // guarded by mu_
  std::uint32_t counter_;   // guarded by mu_
  PersistFn persist_;
  const TimeSource now_;
};

std::unique_ptr<Clock> New(std::string nodeID, std::int64_t lastWall, std::uint32_t lastCounter,
                           PersistFn persist = {});

// A double-quoted text with escapes for quotes, backslashes, non-printable
// characters and damaged UTF-8 (the %q form used in error messages; text::goQuoted).
std::string Quote(std::string_view text);

// Number parsing with the error texts used in messages:
//   strconv.ParseInt: parsing "<text>": invalid syntax | value out of range
// (kept compatible with the texts peers already show).
Result<std::int64_t> parseInt64(std::string_view text);
Result<std::uint32_t> parseUint32(std::string_view text);

}  // namespace kivo::hlc
