// own_loop: the own backend's thread, a GLib main loop with its own context.
//
// Thread-safety: post() and run() from any thread; run() must not be called on the
// loop's thread (it would wait for itself). stop() joins the thread; tasks still queued
// are dropped.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace kivo::mesh::rtc::own {

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  GMainContext* context() const { return ctx_; }
  bool isCurrent() const { return std::this_thread::get_id() == tid_; }

  // Runs fn on the loop later (never inside the call). False once stopped.
  bool post(std::function<void()> fn);
  // Runs fn on the loop and waits for it; false when the loop is stopped.
  bool run(const std::function<void()>& fn);
  // Calls fn every `ms` milliseconds on the loop until it returns false.
  void every(unsigned ms, std::function<bool()> fn);
  void stop();

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id tid_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace kivo::mesh::rtc::own
