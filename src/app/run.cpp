#include "app/run.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/mesh.hpp"
#include "core/timers.hpp"
#include "mgmt/context.hpp"
#include "mgmt/events.hpp"
#include "mgmt/imageinfo.hpp"
#include "mgmt/management.hpp"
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
#include "uievents/hub.hpp"

namespace kivo::app {

namespace {

constexpr auto shutdownTimeout = std::chrono::seconds(15);

// The serve results of both listeners. Room for two, so a listener task never blocks
// after run has stopped waiting.
class ErrorQueue {
 public:
  void put(Status st) {
    {
      std::lock_guard lk(mu_);
      results_.push_back(std::move(st));
    }
    cv_.notify_all();
  }
  // Waits for a result or the token's end; empty when the token ended first.
  std::optional<Status> wait(const CancelToken& ctx) {
    auto id = ctx.onCancel([this] {
      std::lock_guard lk(mu_);
      woken_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !results_.empty() || woken_; });
    std::optional<Status> out;
    if (!results_.empty()) {
      out = std::move(results_.front());
      results_.pop_front();
    }
    lk.unlock();
    ctx.removeCallback(id);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Status> results_;  // guarded by mu_
  bool woken_ = false;          // guarded by mu_
};

// Serves through `router`, holding `owners` for as long as the server holds the handler.
// Connection threads can outlive run() when the shutdown deadline passes with requests
// still in progress; everything those requests can reach must outlive them.
template <class... Owners>
http::Handler owningHandler(std::shared_ptr<const http::Router> router, Owners... owners) {
  return [router = std::move(router), ... owners = std::move(owners)](http::ResponseWriter& w, http::Request& r) {
    router->serve(w, r);
  };
}

}  // namespace

Status run(const CancelToken& parent, const std::string& configPath) {
  // The runtime's timer service keeps every deadline made under this run. Declared
  // first, it is destroyed (its thread joined) after everything that registers with it.
  DeadlineTimers timers;
  const CancelToken ctx = parent.child(timers);

  auto cfgRes = nodecfg::Config::Ensure(configPath);
  if (!cfgRes) return fail(cfgRes.error());
  auto cfg = *cfgRes;
  const nodecfg::Data d = cfg->Snapshot();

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

  auto stRes = store::Store::Open({.DataDir = d.DataDir, .NodeID = d.NodeID});
  if (!stRes) {
    closeLog();
    return fail(stRes.error());
  }
  std::shared_ptr<store::Store> st = *stRes;
  auto closeAll = [&] {
    (void)st->Close();
    closeLog();
  };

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
  if (auto r = s3::registerS3Routes(*s3Router, s3ctx); !r) {
    closeAll();
    return fail(r.error());
  }
  for (auto reg : {mgmt::registerManagementRoutes, mgmt::registerImageInfoRoute}) {
    if (auto r = reg(*mgmtRouter, *hctx); !r) {
      closeAll();
      return fail(r.error());
    }
  }

  http::Server s3Server(
      ":" + d.Port,
      s3::S3Front(owningHandler(s3Router, st, cfg)));
  const std::string mgmtOrigin = "http://localhost:" + d.ManagementPort;
  http::Server mgmtServer(
      "127.0.0.1:" + d.ManagementPort,
      http::CORS(mgmtOrigin,
                 http::Logging(mgmt::LocalOnly(d.ManagementPort, owningHandler(mgmtRouter, hctx, st, hub, cfg, mesh)))));

  ErrorQueue errs;
  std::vector<std::thread> listeners;
  auto serveTask = [&errs](http::Server& srv, const char* msg) {
    return std::thread([&errs, &srv, msg] {
      logging::info(msg, {{"addr", srv.addr()}});
      errs.put(srv.serve());
    });
  };
  listeners.push_back(serveTask(s3Server, "S3 API listening"));
  listeners.push_back(serveTask(mgmtServer, "Management API listening"));

  auto first = errs.wait(ctx);
  Status result;
  if (!first) {
    // The normal stop: both servers drain under one deadline.
    const auto deadline = CancelToken::Clock::now() + shutdownTimeout;
    std::vector<Error> problems;
    for (http::Server* srv : {&s3Server, &mgmtServer}) {
      if (auto sd = srv->shutdown(deadline); !sd && !sd.error().is(http::ErrServerClosed)) {
        problems.push_back(sd.error());
      }
    }
    if (!problems.empty()) result = fail(joinErrors(problems));
  } else if (!*first && !first->error().is(http::ErrServerClosed)) {
    result = fail(first->error());
    // The other listener is left to the process's end, as the caller exits right after;
    // it is stopped at once here only so its thread can be joined.
    for (http::Server* srv : {&s3Server, &mgmtServer}) (void)srv->shutdown(CancelToken::Clock::now());
  } else {
    for (http::Server* srv : {&s3Server, &mgmtServer}) (void)srv->shutdown(CancelToken::Clock::now());
  }
  for (auto& t : listeners) t.join();
  // The mesh ends before the store closes: its sessions still report to the device table.
  mesh->stop();
  closeAll();
  return result;
}

}  // namespace kivo::app
