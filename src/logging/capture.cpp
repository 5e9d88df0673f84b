/*
 * Swaps the installed logger for one whose only sink keeps lines in a vector, and puts the former
 * logger back on destruction. State::write() stores each line under State::mu and wakes waitFor();
 * readers take the same mutex. Searches by message parse the stored line again with value(), so
 * they depend on the key=value layout that formatRecord() writes.
 */
#include "logging/capture.hpp"

#include "logging/sink.hpp"

namespace kivo::logging {

struct CaptureLogs::State : Sink {
  bool write(const std::string& line) override {
    {
      std::lock_guard lk(mu);
      std::string l = line;
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(std::move(l));
    }
    // Notified after mu is released, so a woken waitFor() does not block on it here.
    cv.notify_all();
    return true;
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
};

// previous_ is read before install() replaces it. The logger shares state_, so a log() call still
// using it after destruction writes to a live State.
CaptureLogs::CaptureLogs(Level level) : state_(std::make_shared<State>()), previous_(installed()) {
  install(std::make_shared<Logger>(level, std::vector<std::shared_ptr<Sink>>{state_}));
}

CaptureLogs::~CaptureLogs() { install(previous_); }

std::vector<std::string> CaptureLogs::lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

std::vector<std::string> CaptureLogs::withMsg(std::string_view msg) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (value(l, "msg") == std::string(msg)) out.push_back(l);
  }
  return out;
}

bool CaptureLogs::waitFor(std::string_view msg, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  // The predicate is tested before the first wait, so a line captured earlier counts too.
  return state_->cv.wait_for(lk, timeout, [&] {
    for (auto& l : state_->lines) {
      if (value(l, "msg") == std::string(msg)) return true;
    }
    return false;
  });
}

void CaptureLogs::clear() {
  std::lock_guard lk(state_->mu);
  state_->lines.clear();
}

// The first match wins. formatRecord() puts msg ahead of the attributes, so an attribute keyed msg
// cannot hide the message. A token without '=' ends the search with nullopt.
std::optional<std::string> CaptureLogs::value(std::string_view line, std::string_view key) {
  size_t i = 0;
  while (i < line.size()) {
    // Read one key (bare or quoted) up to '='.
    auto readToken = [&](bool stopAtEquals) {
      std::string tok;
      if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            char c = line[++i];
            switch (c) {
              case 'n': tok.push_back('\n'); break;
              case 't': tok.push_back('\t'); break;
              case 'r': tok.push_back('\r'); break;
              default: tok.push_back(c);  // \" \\ and others kept as the character
            }
          } else {
            tok.push_back(line[i]);
          }
          ++i;
        }
        ++i;  // closing quote
      } else {
        while (i < line.size() && line[i] != ' ' && !(stopAtEquals && line[i] == '=')) tok.push_back(line[i++]);
      }
      return tok;
    };
    std::string k = readToken(true);
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    ++i;
    std::string v = readToken(false);
    if (k == key) return v;
    while (i < line.size() && line[i] == ' ') ++i;
  }
  return std::nullopt;
}

}  // namespace kivo::logging
