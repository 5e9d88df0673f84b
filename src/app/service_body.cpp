#include "app/service_body.hpp"

#include <thread>
#include <utility>

#include "logging/log.hpp"

namespace kivo::app {

void ServiceControls::push(ServiceControl c) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(c);
  }
  cv_.notify_all();
}

void ServiceControls::notify() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

std::optional<ServiceControl> ServiceControls::next(const std::function<bool()>& wake) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || wake(); });
  if (queue_.empty()) return std::nullopt;
  ServiceControl c = queue_.front();
  queue_.pop_front();
  return c;
}

std::uint32_t runServiceBody(const RunFunction& run, ServiceControls& controls, const StatusReporter& report) {
  ServiceStatus status{ServiceState::StartPending, false, 0};
  report(status);

  // The one-slot result of run: it never waits for anyone to take it.
  std::mutex mu;
  std::optional<Status> result;  // guarded by mu
  auto finished = [&] {
    std::lock_guard lk(mu);
    return result.has_value();
  };
  const CancelToken token = CancelToken::make();
  std::jthread runner([&] {
    Status st = run(token);
    {
      std::lock_guard lk(mu);
      result = std::move(st);
    }
    controls.notify();
  });
  auto take = [&] {
    runner.join();
    std::lock_guard lk(mu);
    return *result;
  };

  // Running at once, before the node's listeners are up: the manager only needs to
  // know the process took the start.
  status = {ServiceState::Running, true, 0};
  report(status);

  for (;;) {
    auto c = controls.next(finished);
    if (!c) {
      // run ended on its own: a listener could not bind, the store did not open...
      Status st = take();
      token.cancel();
      if (!st) {
        logging::error("service stopped with error", {{"err", st.error()}});
        return 1;
      }
      return 0;
    }
    switch (c->kind) {
      case ServiceControl::Interrogate:
        report(status);
        break;
      case ServiceControl::Stop:
      case ServiceControl::Shutdown: {
        status = {ServiceState::StopPending, false, 0};
        report(status);
        token.cancel();
        Status st = take();  // run's own shutdown deadline bounds this
        if (!st && !st.error().is(ErrCancelled)) {
          logging::error("service shutdown error", {{"err", st.error()}});
          return 1;
        }
        return 0;
      }
      case ServiceControl::Other:
        logging::warn("unexpected service control request", {{"cmd", static_cast<std::int64_t>(c->code)}});
        break;
    }
  }
}

std::string windowsQuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so it stays a closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace kivo::app
