// CaptureLogs: keeps log records in memory, for tests of any module.
//
// While a CaptureLogs lives, it is the installed logger: every record at or above its
// level is kept as its formatted line (without the line feed) and written nowhere
// else. Its destructor puts the previously installed logger back. Captures do not
// nest across threads: create one per test, on the test's thread.
//
// Thread-safety: records may arrive from any thread; every member may be called
// concurrently with them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace kivo::logging {

struct Logger;

class CaptureLogs {
 public:
  explicit CaptureLogs(Level level = Level::Debug);
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  // Every captured line so far, oldest first.
  std::vector<std::string> lines() const;
  // The captured lines whose msg is exactly `msg`.
  std::vector<std::string> withMsg(std::string_view msg) const;
  // Waits until a line with msg `msg` has been captured; false on timeout.
  bool waitFor(std::string_view msg, std::chrono::milliseconds timeout) const;
  void clear();

  // The value of `key` in a logfmt line, unquoted; nullopt when the key is absent.
  static std::optional<std::string> value(std::string_view line, std::string_view key);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Logger> previous_;
};

}  // namespace kivo::logging
