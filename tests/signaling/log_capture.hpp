// Captures every log record of the process for a test; restores a standard-error
// logger when it goes out of scope.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"
#include "logging/sink.hpp"

namespace kivo::testing {

// Puts a Debug-level logger in place whose single sink appends each record to lines_ under mu_,
// while tests search or wait on that list. The sink reaches the capture through its owner pointer;
// once the destructor has cleared it, write drops the record and still returns true.
class LogCapture {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  LogCapture() : sink_(std::make_shared<CaptureSink>(this)) {
    logging::install(std::make_shared<logging::Logger>(logging::Level::Debug,
                                                       std::vector<std::shared_ptr<logging::Sink>>{sink_}));
  }
  ~LogCapture() {
    logging::InitStderr(logging::Level::Info);
    sink_->owner = nullptr;
  }

  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines containing every one of the needles.
  std::vector<Line> matching(std::initializer_list<std::string_view> needles) const {
    std::vector<Line> out;
    // Searches the copy that lines() returns, so mu_ is not held during the search and logging
    // threads can go on.
    for (auto& l : lines()) {
      // Starts true, so an empty needle list matches every line.
      bool all = true;
      for (auto n : needles) all = all && l.text.find(n) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // Waits until at least n lines contain every needle.
  bool waitFor(std::initializer_list<std::string_view> needles, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    // Reads lines_ directly: mu_ is already held here and lines() would lock it a second time.
    auto count = [&] {
      size_t c = 0;
      for (auto& l : lines_) {
        bool all = true;
        for (auto nd : needles) all = all && l.text.find(nd) != std::string::npos;
        c += all;
      }
      return c;
    };
    // The count is checked before the first sleep, so lines logged before the call satisfy it too.
    return cv_.wait_for(lk, timeout, [&] { return count() >= n; });
  }
  void dump() const {
    for (auto& l : lines()) std::cerr << "  log: " << l.text << "\n";
  }

 private:
  struct CaptureSink : logging::Sink {
    explicit CaptureSink(LogCapture* o) : owner(o) {}
    bool write(const std::string& line) override {
      if (LogCapture* o = owner.load()) {
        std::lock_guard lk(o->mu_);
        // The time is taken under the lock, so the order of the entries agrees with their times.
        o->lines_.push_back({Clock::now(), line});
        o->cv_.notify_all();
      }
      return true;
    }
    std::atomic<LogCapture*> owner;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kivo::testing
