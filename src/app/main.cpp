// kivo-node entry point: options, service commands, console run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "app/leave_group.hpp"
#include "app/options.hpp"
#include "app/run.hpp"
#include "app/service.hpp"
#include "app/signals.hpp"
#include "logging/log.hpp"
#include "version/version.hpp"

using namespace kivo;

// Runs one of several modes: the service commands and leaving the group do their work and exit,
// then a service run is tried, and what remains is a console run. Exit code 1 reports a failure in
// any of them; parseOptions chooses its own code.
int main(int argc, char** argv) {
  // Comes before any thread is started, because a POSIX thread inherits the signal mask of the
  // thread that creates it.
  app::blockStopSignals();
  logging::InitStderr(logging::LevelFromEnv());

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::parseOptions(args);
  // exitCode is an optional: a present value of 0 also ends the program here.
  if (parsed.exitCode) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exitCode;
  }
  const app::Options& opt = parsed.options;

  logging::info("kivo-node starting", {{"version", version::Get()}});

  if (opt.installService && opt.uninstallService) {
    logging::error("cannot use -install-service and -uninstall-service together");
    return 1;
  }
  if (opt.installService) {
    if (auto st = app::installService(opt.serviceName, opt.config, opt.serviceUser); !st) {
      logging::error("service install failed", {{"err", st.error()}});
      return 1;
    }
    logging::info("service installed", {{"name", opt.serviceName}, {"config", opt.config}});
    return 0;
  }
  if (opt.uninstallService) {
    if (auto st = app::uninstallService(opt.serviceName); !st) {
      logging::error("service uninstall failed", {{"err", st.error()}});
      return 1;
    }
    logging::info("service removed", {{"name", opt.serviceName}});
    return 0;
  }
  if (opt.leaveGroup) {
    if (auto st = app::leaveGroup(opt.config); !st) {
      logging::error("leave group failed", {{"err", st.error()}});
      return 1;
    }
    return 0;
  }
  // True means the service path has handled the run, so the console run below must not start as
  // well.
  if (app::maybeRunService(opt.config, opt.serviceName)) return 0;

  auto ctx = CancelToken::make();
  app::SignalWatcher watcher(ctx);
  // The last resort that keeps a stop bounded: run drains for at most 15 s and cancels
  // what still runs, but should anything still hold the process well after that, it
  // ends here rather than waiting for the service manager's kill.
  const auto done = CancelToken::make();
  // Cancelled in two ways: through its parent when run has returned, or through the hook when a
  // stop is requested. The guard thread can thus sleep on one token for both.
  const auto stopOrDone = done.child();
  auto hook = ctx.onCancel([stopOrDone] { stopOrDone.cancel(); });
  std::jthread stopGuard([done, stopOrDone] {
    stopOrDone.wait();
    // If done is set, run has returned and there is nothing to guard. Otherwise a stop was
    // requested, and the 25 seconds count from that moment, not from program start.
    if (done.cancelled() || done.waitFor(std::chrono::seconds(25))) return;
    logging::error("shutdown did not finish in time; exiting", {{"limit", std::chrono::nanoseconds(std::chrono::seconds(25))}});
    // _Exit skips destructors and atexit handlers, which could block on whatever is holding up the
    // shutdown.
    std::_Exit(1);
  });
  auto st = app::run(ctx, opt.config);
  // Must precede the join: without a stop request, this is what wakes the guard thread.
  done.cancel();
  ctx.removeCallback(hook);
  stopGuard.join();
  // A run ended by cancellation is a normal stop and exits with 0.
  if (!st && !st.error().is(ErrCancelled)) {
    logging::error("run failed", {{"err", st.error()}});
    return 1;
  }
  watcher.stop();
  return 0;
}
