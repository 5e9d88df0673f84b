#include "app/run.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/clock_offset.hpp"
#include "app/mesh.hpp"
#include "app/notify.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "hlc/hlc.hpp"
#include "runtime/runtime.hpp"
#include "mgmt/context.hpp"
#include "mgmt/events.hpp"
#include "mgmt/imageinfo.hpp"
#include "mgmt/management.hpp"
#include "mgmt/objects.hpp"
#include "mgmt/guard.hpp"
#include "s3/preview.hpp"
#include "s3/s3.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "imaging/imaging.hpp"
#include "logging/log.hpp"
#include "nodecfg/config.hpp"
#include "store/store.hpp"
#include "store/space_keeper.hpp"
#include "uievents/hub.hpp"
#include "webui/assets.hpp"

namespace kivo::app {

namespace {

constexpr auto shutdownTimeout = std::chrono::seconds(15);

// The first failure either listener reports while serving; whatever comes after it
// is not needed.
class FirstFailure {
 public:
  void put(Error e) {
    {
      std::lock_guard lk(mu_);
      if (!failure_) failure_ = std::move(e);
    }
    cv_.notify_all();
  }
  // Waits for a failure or the token's end; empty when the token ended first. Every
  // `every` meanwhile it calls tick (without its lock held).
  std::optional<Error> wait(const CancelToken& ctx, std::chrono::milliseconds every,
                            const std::function<void()>& tick) {
    auto id = ctx.onCancel([this] {
      std::lock_guard lk(mu_);
      woken_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, every, [&] { return failure_.has_value() || woken_; })) {
      lk.unlock();
      tick();
      lk.lock();
    }
    std::optional<Error> out = failure_;
    lk.unlock();
    ctx.removeCallback(id);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> failure_;  // guarded by mu_
  bool woken_ = false;            // guarded by mu_
};

// Serves through `router`, holding `owners` for as long as the server's core holds the
// handler. A taken-over stream that did not end within the server's destruction stays
// queued on the runtime until the runtime stops; whatever it can reach must last as long.
template <class... Owners>
http::Handler owningHandler(std::shared_ptr<const http::Router> router, Owners... owners) {
  return [router = std::move(router), ... owners = std::move(owners)](http::ResponseWriter& w, http::Request& r) {
    router->serve(w, r);
  };
}

// True for an address that keeps a listener on this machine.
bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost" || host.starts_with("127.");
}

}  // namespace

Status run(const CancelToken& parent, const std::string& configPath) {
  // The process's threads: I/O, request workers and the timers of every deadline made
  // under this run. Declared first, it is stopped (its threads joined) after everything
  // that posts to it.
  Runtime rt;
  const CancelToken ctx = parent.child(rt.timers());

  auto cfgRes = nodecfg::Config::Ensure(configPath);
  if (!cfgRes) return fail(cfgRes.error());
  auto cfg = *cfgRes;
  const nodecfg::Data d = cfg->Snapshot();

  // One process per data directory: a second one would empty the first one's tmp/ and
  // sweep its uploads in flight. Taken before anything in the directory is touched;
  // held until run returns, after the store has closed.
  if (auto st = files::mkdirAll(d.DataDir); !st) return failWrap("data directory", st.error());
  auto dirLock = files::DirLock::acquire(std::filesystem::path(d.DataDir) / "kivo-node.lock");
  if (!dirLock) {
    if (dirLock.error().is(files::ErrLocked))
      return failWrap("data directory " + d.DataDir + " is in use by another kivo-node", dirLock.error());
    return failWrap("data directory lock", dirLock.error());
  }

  const logging::Level level = logging::LevelFromEnv();
  std::shared_ptr<logging::Closer> logFile;
  if (auto lf = logging::Setup(d.DataDir, level); lf) {
    logFile = *lf;
  } else {
    logging::warn("file logging disabled", {{"err", lf.error()}});
  }
  // The store is closed before the log file on every way out.
  auto closeLog = [&] {
    if (logFile) logFile->close();
  };

  logging::info("config loaded", {{"node_id", d.NodeID}, {"data_dir", d.DataDir}});

  auto clockEnv = clockEnvFromEnvironment();
  if (!clockEnv) {
    closeLog();
    return fail(clockEnv.error());
  }
  auto stRes = store::Store::Open({.DataDir = d.DataDir, .NodeID = d.NodeID, .env = *clockEnv});
  if (!stRes) {
    closeLog();
    return fail(stRes.error());
  }
  std::shared_ptr<store::Store> st = *stRes;
  std::unique_ptr<store::SpaceKeeper> space;
  auto closeAll = [&] {
    if (space) space->stop();
    (void)st->Close();
    closeLog();
  };

  // Deleted buckets purged after their grace period, and the retention rule applied;
  // stopped before the store closes.
  space = std::make_unique<store::SpaceKeeper>(st, store::SpaceOptions::FromEnvironment());

  std::shared_ptr<uievents::Hub> hub = uievents::Hub::New();
  auto hctx = std::make_shared<mgmt::Context>();
  hctx->cfg = cfg.get();
  hctx->store = st.get();
  hctx->devices = st.get();
  hctx->events = hub.get();

  st->SetChangeObserver(mgmt::uiChangeObserver(st.get(), hub.get()));

  auto mesh = std::make_shared<MeshStarter>(ctx, st, hub, cfg, hctx.get(), MeshEnv::FromEnvironment());
  hctx->onSetup = [mesh] { return mesh->startOnce(); };

  if (cfg->SetupComplete()) {
    if (auto ms = mesh->startOnce(); !ms) logging::warn("mesh disabled", {{"err", ms.error()}});
  }

  auto s3Router = std::make_shared<http::Router>();
  auto mgmtRouter = std::make_shared<http::Router>();
  // libvips loads its modules once here rather than in the first preview request.
  if (auto im = imaging::init(); !im) logging::warn("imaging init failed", {{"err", im.error()}});
  s3::S3Context s3ctx{
      .store = st.get(),
      .setupComplete = [cfg] { return cfg->SetupComplete(); },
      .preview = [st](http::ResponseWriter& w, http::Request& r, const store::Version& v) {
        s3::ServePreview(*st, w, r, v);
      }};
  // How long a multipart completion assembles before its answer starts streaming; 0
  // makes every completion answer that way (what client tests exercise).
  if (const char* ka = std::getenv("KIVO_S3_COMPLETE_KEEPALIVE_MS")) {
    if (auto ms = hlc::parseInt64(text::trimSpace(ka)); ms && *ms >= 0)
      s3ctx.completeKeepalive = std::chrono::milliseconds(*ms);
  }
  if (auto r = s3::registerS3Routes(*s3Router, s3ctx); !r) {
    closeAll();
    return fail(r.error());
  }
  for (auto reg : {mgmt::registerManagementRoutes, mgmt::registerImageInfoRoute, mgmt::registerObjectRoutes,
                   mgmt::registerAccessRoutes}) {
    if (auto r = reg(*mgmtRouter, *hctx); !r) {
      closeAll();
      return fail(r.error());
    }
  }
  // The web UI: every path no API route claims.
  if (auto r = webui::registerUIRoutes(*mgmtRouter); !r) {
    closeAll();
    return fail(r.error());
  }

  // Accepting failing for good on either listener ends the run.
  FirstFailure failures;
  http::ServerOptions serverOpts{.onAcceptError = [&failures](const Error& e) { failures.put(e); }};
  std::optional<http::Server> s3Server;
  // The S3 API listens where s3_host says (all interfaces when empty); KIVO_S3_HOST,
  // when set, wins for this run (tests and benchmarks keep the node on loopback).
  std::string s3Host = d.S3Host;
  if (const char* h = std::getenv("KIVO_S3_HOST")) s3Host = std::string(text::trimSpace(h));
  const std::string s3Listen = s3Host.find(':') != std::string::npos ? "[" + s3Host + "]" : s3Host;
  s3::FrontOptions front;
  front.cors.listedOrigins = [cfg] { return cfg->Snapshot().CorsOrigins; };
  front.cors.hostIsLocal = [s3Host](std::string_view host) { return s3::isLocalHost(host, s3Host); };
  front.auth.required = [cfg] { return !cfg->Snapshot().S3Credentials.empty(); };
  front.cors.open = [cfg] { return cfg->Snapshot().S3Credentials.empty(); };
  front.auth.secretOf = [cfg](std::string_view accessKey) -> std::optional<std::string> {
    for (auto& c : cfg->Snapshot().S3Credentials)
      if (c.AccessKey == accessKey) return std::move(c.SecretKey);
    return std::nullopt;
  };
  s3Server.emplace(rt, s3Listen + ":" + d.Port, s3::S3Front(owningHandler(s3Router, st, cfg), std::move(front)),
                   serverOpts);
  if (d.S3Credentials.empty() && !isLoopbackHost(s3Host))
    logging::warn("S3 API open without access keys beyond this machine",
                  {{"addr", s3Server->addr()},
                   {"hint", "add s3_credentials, or set s3_host to 127.0.0.1 to keep the port on this machine"}});
  const std::string mgmtOrigin = "http://localhost:" + d.ManagementPort;
  std::optional<http::Server> mgmtServer;
  mgmtServer.emplace(
      rt, "127.0.0.1:" + d.ManagementPort,
      http::CORS(mgmtOrigin,
                 http::Logging(mgmt::LocalOnly(d.ManagementPort, owningHandler(mgmtRouter, hctx, st, hub, cfg, mesh)))),
      serverOpts);

  Status result;
  logging::info("S3 API listening", {{"addr", s3Server->addr()}});
  logging::info("Management API listening", {{"addr", mgmtServer->addr()}});
  for (http::Server* srv : {&*s3Server, &*mgmtServer}) {
    if (auto started = srv->start(); !started) {
      result = started;
      break;
    }
  }
  if (result) {
    // Under systemd: ready once both listeners accept, then a status line a person
    // reads in `systemctl status`, and the watchdog pinged from this loop.
    ServiceNotifier notifier;
    auto status = [&]() -> std::string {
      if (!cfg->SetupComplete()) return "serving; waiting for setup";
      if (!hctx->meshRef.load()) return "serving; set up, mesh not running";
      std::size_t online = 0;
      if (auto devices = st->ListDevices()) {
        for (const auto& dev : *devices) online += dev.Status == "online" ? 1 : 0;
      }
      return "serving; " + std::to_string(online) + (online == 1 ? " peer online" : " peers online");
    };
    notifier.ready(status());
    // The I/O threads answer a posted no-op between two pings; a wedged node stops
    // pinging and the manager restarts it.
    auto ioAnswered = std::make_shared<std::atomic<bool>>(true);
    auto tick = [&] {
      if (notifier.watchdogInterval() && ioAnswered->exchange(false)) {
        notifier.watchdog();
        boost::asio::post(rt.io(), [ioAnswered] { *ioAnswered = true; });
      }
      notifier.status(status());
    };
    const auto every = notifier.watchdogInterval().value_or(std::chrono::seconds(10));
    auto failed = notifier.active() ? failures.wait(ctx, every, tick)
                                    : failures.wait(ctx, std::chrono::hours(24), [] {});
    notifier.stopping();
    if (failed) {
      result = fail(std::move(*failed));
    } else {
      // The normal stop: both servers drain under one deadline.
      const auto deadline = CancelToken::Clock::now() + shutdownTimeout;
      std::vector<Error> problems;
      for (http::Server* srv : {&*s3Server, &*mgmtServer}) {
        if (auto sd = srv->shutdown(deadline); !sd) problems.push_back(sd.error());
      }
      if (!problems.empty()) result = fail(joinErrors(problems));
    }
  }
  // Destroying a server ends what is left of its connections and waits for the
  // requests still running, which may use the store.
  s3Server.reset();
  mgmtServer.reset();
  // The mesh ends before the store closes: its sessions still report to the device table.
  mesh->stop();
  closeAll();
  rt.stop();
  return result;
}

}  // namespace kivo::app
