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

// The syslog priority of a level, as the journal files it: ERROR 3, WARN 4, INFO 6, DEBUG 7.
int syslogPriority(Level level);
// Whether the environment's JOURNAL_STREAM ("<device>:<inode>") names the open file
// `fd` is: the service manager connected it to the journal.
bool isJournalStream(int fd);
// The record as plain text for sinks that keep the time and the level themselves (the
// Windows event log): the message, then " key=value" for each attribute, values as
// their plain text (strings as they are, numbers in decimal, durations as "1.5s").
std::string plainRecord(std::string_view msg, Attrs attrs);

// Standard error. When it is the service manager's journal stream (JOURNAL_STREAM names
// its device and inode), each line starts with the record's syslog priority ("<6>"),
// which the journal takes as the entry's priority and strips.
std::shared_ptr<Sink> stderrSink();
void install(std::shared_ptr<Logger> logger);
// The logger installed now.
std::shared_ptr<Logger> installed();

}  // namespace kivo::logging
