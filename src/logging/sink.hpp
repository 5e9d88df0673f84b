// Internal pieces of the logger: sinks and the installed logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace kivo::logging {

// A destination for whole record lines. write returns false when the line was lost.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const std::string& line) = 0;
};

struct Logger {
  Logger(Level l, std::vector<std::shared_ptr<Sink>> s) : level(l), sinks(std::move(s)) {}
  void write(const std::string& line);  // serialised: whole lines never interleave

  const Level level;
  std::mutex mu;
  const std::vector<std::shared_ptr<Sink>> sinks;  // written in order under mu
};

std::shared_ptr<Sink> stderrSink();
void install(std::shared_ptr<Logger> logger);
// The logger installed now.
std::shared_ptr<Logger> installed();

}  // namespace kivo::logging
