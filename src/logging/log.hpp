// The process-wide structured logger.
//
// A record is a fixed message plus key/value attributes at DEBUG, INFO, WARN or ERROR,
// written as one logfmt line: time=... level=... msg=... key=value ...
// InitStderr installs a standard-error logger; Setup adds the size-rotated file
// kivo-node.log under <data_dir>/logs. Whatever was installed last receives every
// later record.
//
// Thread-safety: every function may be called from any thread; whole lines never
// interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace kivo::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value; strings are copied, so a record never refers to caller memory.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const std::filesystem::path& v) : key(k), value(v.string()) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
  template <typename Rep, typename Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Writes a record through the installed logger (dropped when below its level).
void log(Level level, std::string_view msg, Attrs attrs = {});
// The syslog priority of a level, as the journal files it: ERROR 3, WARN 4, INFO 6, DEBUG 7.
int syslogPriority(Level level);
// Whether the environment's JOURNAL_STREAM ("<device>:<inode>") names the open file
// `fd` is: the service manager connected it to the journal.
bool isJournalStream(int fd);
inline void debug(std::string_view msg, Attrs attrs = {}) { log(Level::Debug, msg, attrs); }
inline void info(std::string_view msg, Attrs attrs = {}) { log(Level::Info, msg, attrs); }
inline void warn(std::string_view msg, Attrs attrs = {}) { log(Level::Warn, msg, attrs); }
inline void error(std::string_view msg, Attrs attrs = {}) { log(Level::Error, msg, attrs); }

// True when a record at `level` would be written (to skip building costly attributes).
bool enabled(Level level);

// LOG_LEVEL, trimmed and lower-cased: debug, warn|warning, error; anything else INFO.
Level LevelFromEnv();

// Installs a logger that writes records of at least `level` to standard error.
void InitStderr(Level level);

// Closes the log file; a later record reopens it. Returned by Setup.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void close() = 0;
};

// Creates <dataDir>/logs (mode 0755) and installs a logger writing to standard error
// and to <dataDir>/logs/kivo-node.log, rotated at 1 MiB with 5 timestamped backups.
// On failure the previous logger stays installed.
Result<std::shared_ptr<Closer>> Setup(const std::filesystem::path& dataDir, Level level);

// Formatting helpers, exposed for tests and for other text outputs.
// The logfmt form of one key or value: bare, or double-quoted with escapes.
void appendQuoted(std::string& out, std::string_view text);
// A Go-style duration text: 1.5ms, 2s, 1m2.5s, 0s.
std::string durationText(std::chrono::nanoseconds d);
// Local time in RFC 3339 with three fraction digits and the local offset (Z for UTC).
std::string rfc3339Millis(std::chrono::system_clock::time_point t);
// One complete record line, without the trailing line feed.
std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg, Attrs attrs);
// The record as plain text for sinks that keep the time and the level themselves (the
// Windows event log): the message, then " key=value" for each attribute, values as
// their plain text (strings as they are, numbers in decimal, durations as "1.5s").
std::string plainRecord(std::string_view msg, Attrs attrs);

}  // namespace kivo::logging
