// Runs a real kivo-signal process for a test: on 127.0.0.1, with a given secret, its
// standard error collected line by line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::testing {

// The constructor spawns the child and a reader thread that splits its standard error into lines_.
// mu_ guards lines_, addr_ and eof_, which the reader writes and the test thread reads.
class SignalProcess {
 public:
  static std::string binary() { return std::string(KIVO_BINARY_DIR) + "/tools/signal/kivo-signal"; }

  // Starts `kivo-signal -addr addr [flags...]` and waits for its "signal listening" line.
  SignalProcess(const std::string& addr, const std::string& secret, std::vector<std::string> flags = {}) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy made below as
    // descriptor 2.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // Inherited values are left out so that the two entries added below are the only ones under
      // these names.
      if (std::strncmp(*e, "KIVO_SIGNAL_SECRET=", 19) != 0 && std::strncmp(*e, "LOG_LEVEL=", 10) != 0) env.emplace_back(*e);
    }
    env.push_back("KIVO_SIGNAL_SECRET=" + secret);
    env.push_back("LOG_LEVEL=debug");
    std::vector<char*> envp;
    // Pointers are taken only after env is complete, since a later push_back could move the
    // strings.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = binary(), flag = "-addr", a = addr;
    std::vector<char*> argv{bin.data(), flag.data(), a.data()};
    for (auto& f : flags) argv.push_back(f.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or read would never report end of file after the child
    // exits.
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    readFd_ = fds[0];
    reader_ = std::thread([this] { readLoop(); });
    std::unique_lock lk(mu_);
    // Ends early on eof_, so a child that dies at startup does not cost the full 30 seconds.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !addr_.empty() || eof_; });
  }

  ~SignalProcess() { stop(); }

  // "127.0.0.1:port", empty when it did not start.
  std::string addr() {
    std::lock_guard lk(mu_);
    return addr_;
  }
  std::string url() { return "http://" + addr(); }

  void stop() {
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    // Resetting pid_ below also makes a second stop() harmless, as when a test calls it before the
    // destructor does.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    // The reader finishes at end of file, which follows the child's exit. The descriptor is closed
    // only after the join, so the thread never reads a closed one.
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) {
      close(readFd_);
      readFd_ = -1;
    }
  }

  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  pid_t pid() const { return pid_; }

  bool waitFor(const std::string& needle, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return countLocked(needle) >= n; });
  }
  size_t count(const std::string& needle) {
    std::lock_guard lk(mu_);
    return countLocked(needle);
  }
  std::string output() {
    std::lock_guard lk(mu_);
    std::string all;
    for (auto& l : lines_) all += "  signal: " + l + "\n";
    return all;
  }

 private:
  // Counts lines, not occurrences: a line holding the needle twice adds one. The caller must hold
  // mu_.
  size_t countLocked(const std::string& needle) const {
    size_t c = 0;
    for (auto& l : lines_) c += l.find(needle) != std::string::npos;
    return c;
  }

  void readLoop() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(readFd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may carry several lines or part of one; the unfinished tail stays in pending for
      // the next read.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::lock_guard lk(mu_);
        if (addr_.empty() && line.find("msg=\"signal listening\"") != std::string::npos) {
          auto at = line.find("addr=");
          if (at != std::string::npos) addr_ = line.substr(at + 5, line.find(' ', at) - at - 5);
        }
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    // Wakes a constructor still waiting for an address that will not come.
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string addr_;
  bool eof_ = false;
};

}  // namespace kivo::testing
