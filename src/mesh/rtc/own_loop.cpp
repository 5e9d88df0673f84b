/*
 * Runs a GLib main loop on a thread of its own and lets other threads hand it work. The
 * constructor returns once that thread has recorded its id; from then on tasks arrive as GLib
 * sources attached to the private context. One mutex orders posting against stopping, so post()
 * and every() attach nothing once stopped_ is set.
 */
#include "mesh/rtc/own_loop.hpp"

#include <glib.h>

namespace kivo::mesh::rtc::own {
namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

gboolean runRepeating(gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

Loop::Loop() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    pthread_setname_np(pthread_self(), "kivo-rtc-own");
    g_main_context_push_thread_default(ctx_);
    tid_ = std::this_thread::get_id();
    started.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  // tid_ is written before the promise is set, so after this wait isCurrent() can read it from any
  // thread.
  ready.wait();
}

Loop::~Loop() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

bool Loop::post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  GSource* src = g_idle_source_new();
  // An idle source ranks below timeouts by default; at this priority a task takes turns with the
  // every() timers.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runOnce, new std::function<void()>(std::move(fn)),
                        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(src, ctx_);
  // The context holds its own reference after the attach; the delete callback frees the function
  // when the source goes, run or not.
  g_source_unref(src);
  return true;
}

bool Loop::run(const std::function<void()>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  if (!post([&fn, done] {
        fn();
        done->set_value();
      }))
    return false;
  // A loop stopped before running the task drops it (and the promise with it).
  try {
    f.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

void Loop::every(unsigned ms, std::function<bool()> fn) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  GSource* src = g_timeout_source_new(ms);
  g_source_set_callback(src, runRepeating, new std::function<bool()>(std::move(fn)),
                        [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void Loop::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  // Tasks still queued are freed with the context.
}

}  // namespace kivo::mesh::rtc::own
