// Internal pieces of the logger: sinks and the installed logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace kivo::logging {

// One record as the caller gave it, for sinks that do not take the logfmt line (the
// journal's priority, the Windows event log's entry types).
struct Record {
  Level level;
  std::string_view msg;
  Attrs attrs;
};

// A destination for whole record lines. write returns false when the line was lost.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const std::string& line) = 0;
  // The record and its formatted line; sinks that need only the line keep this.
  virtual bool writeRecord(const Record&, const std::string& line) { return write(line); }
};

struct Logger {
  Logger(Level l, std::vector<std::shared_ptr<Sink>> s) : level(l), sinks(std::move(s)) {}
  void write(const std::string& line);  // serialised: whole lines never interleave
  void write(const Record& r, const std::string& line);

  const Level level;
  std::mutex mu;
  const std::vector<std::shared_ptr<Sink>> sinks;  // written in order under mu
};

// Standard error. When it is the service manager's journal stream (JOURNAL_STREAM names
// its device and inode), each line starts with the record's syslog priority ("<6>"),
// which the journal takes as the entry's priority and strips.
std::shared_ptr<Sink> stderrSink();
void install(std::shared_ptr<Logger> logger);
// The logger installed now.
std::shared_ptr<Logger> installed();

}  // namespace kivo::logging
