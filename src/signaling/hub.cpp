#include "signaling/hub.hpp"

#include <thread>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "signaling/url.hpp"
#include "signaling/ws_conn.hpp"

namespace kivo::signaling {

namespace {

// Incoming messages above this size end the connection (it is redialled). A complete
// SDP is a few KiB; the bound keeps a broken or hostile server from exhausting memory.
constexpr std::size_t maxIncomingMessage = 1 << 20;

// Node ids from outside are compared without surrounding white space.
std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

}  // namespace

std::chrono::milliseconds nextReconnectDelay(std::chrono::milliseconds delay, std::chrono::milliseconds max) {
  return delay < max ? delay * 2 : delay;
}

std::shared_ptr<Hub> Hub::Create(const boost::urls::url& base, std::string_view token, std::string_view localNodeID,
                                 std::string deviceName, std::int64_t deviceType, Timing timing, TLSOptions tls) {
  std::shared_ptr<Hub> h(new Hub());
  h->wsURL_ = WSURLWithToken(base, token);
  h->logURL_ = redactedURL(base);
  h->localNodeID_ = trimmed(localNodeID);
  h->deviceName_ = std::move(deviceName);
  h->deviceType_ = deviceType;
  h->timing_ = timing;
  h->tls_ = std::move(tls);
  return h;
}

Hub::~Hub() { Stop(); }

void Hub::Start(CancelToken parent) {
  if (started_.exchange(true)) return;
  runToken_ = parent.child();
  std::lock_guard lk(stopMu_);
  // The thread holds the Hub by raw pointer: the Hub joins it before it is destroyed.
  // It holds nothing else, so once run() has returned only the thread itself is left.
  supervisor_ = std::thread([this] {
    run(*runToken_);
    stopped_.cancel();
  });
}

void Hub::Stop() {
  std::lock_guard lk(stopMu_);
  if (!supervisor_.joinable()) return;
  runToken_->cancel();
  supervisor_.join();
}

bool Hub::WaitStopped(std::chrono::milliseconds timeout) {
  if (!started_) return true;
  if (!stopped_.waitFor(timeout)) return false;
  // "Stopped" means the thread is gone, with everything it held (its stack, its
  // thread-local state in the TLS library): joined here, not merely about to end.
  std::lock_guard lk(stopMu_);
  if (supervisor_.joinable()) supervisor_.join();
  return true;
}

void Hub::SetPeerAnnounceHandler(PeerAnnounceHandler fn) {
  std::lock_guard lk(mu_);
  peerAnnounce_ = std::move(fn);
}

std::function<void()> Hub::Bind(std::string_view remoteNodeID, EnvelopeHandler handler) {
  std::string id = trimmed(remoteNodeID);
  auto entry = std::make_shared<EnvelopeHandler>(std::move(handler));
  {
    std::lock_guard lk(mu_);
    routes_[id] = entry;
  }
  // An ended session unbinds only itself, never the session that replaced it.
  return [weak = weak_from_this(), id, mine = std::weak_ptr<EnvelopeHandler>(entry)] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      auto it = self->routes_.find(id);
      if (it != self->routes_.end() && it->second == mine.lock()) self->routes_.erase(it);
    }
  };
}

Status Hub::Send(Envelope env) {
  env.fromNodeID = localNodeID_;
  std::string text = encodeEnvelope(env);
  std::shared_ptr<WSConn> conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  if (!conn) return fail(errNotConnected);
  std::lock_guard wl(writeMu_);
  return conn->Write(text);
}

Status Hub::WaitConnected(const CancelToken& token) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (conn_) return ok();
    }
    if (token.waitFor(timing_.waitConnectedPoll)) return fail(*token.err());
  }
}

void Hub::dispatch(const Envelope& env) {
  if (env.type == TypePeerAnnounce) {
    std::string from = trimmed(env.fromNodeID);
    if (from.empty() || from == localNodeID_) return;  // our own announce coming back
    PeerAnnounceHandler fn;
    {
      std::lock_guard lk(mu_);
      fn = peerAnnounce_;
    }
    if (fn) fn(from, env.deviceName, env.deviceType);
    return;
  }
  std::string to = trimmed(env.toNodeID);
  if (!to.empty() && to != localNodeID_) return;
  std::string from = trimmed(env.fromNodeID);
  if (from.empty()) return;
  std::shared_ptr<EnvelopeHandler> handler;
  {
    std::lock_guard lk(mu_);
    if (auto it = routes_.find(from); it != routes_.end()) handler = it->second;
  }
  if (handler && *handler) (*handler)(env);
}

void Hub::run(CancelToken token) {
  CancelToken announceToken = token.child();
  std::thread announcer([this, announceToken] { announceLoop(announceToken); });
  auto delay = timing_.firstReconnectDelay;
  while (!token.cancelled()) {
    if (auto st = runConn(token); !st) {
      // Ending the link on purpose (shutdown) is no fault worth a warning.
      logging::log(token.cancelled() ? logging::Level::Info : logging::Level::Warn, "signaling disconnected",
                   {{"url", logURL_}, {"node", localNodeID_}, {"err", st.error()}});
    }
    if (token.waitFor(delay)) break;
    delay = nextReconnectDelay(delay, timing_.maxReconnectDelay);
  }
  closeConn();
  announceToken.cancel();
  announcer.join();
}

Status Hub::runConn(const CancelToken& token) {
  CancelToken dialToken = token.child(CancelToken::Clock::now() + timing_.dialTimeout);
  auto dialed = WSConn::Dial(wsURL_, tls_, timing_.dialTimeout, dialToken, maxIncomingMessage);
  if (!dialed) return fail(dialed.error());
  std::shared_ptr<WSConn> conn = std::move(*dialed);
  CancelToken readToken = token.child();
  {
    std::lock_guard lk(mu_);
    conn_ = conn;
    readCancel_ = readToken;
  }
  logging::info("signaling connected", {{"url", logURL_}, {"node", localNodeID_}});

  Status result;
  for (;;) {
    if (readToken.cancelled()) {
      result = fail(*readToken.err());
      break;
    }
    auto msg = conn->Read(timing_.readTimeout, readToken);
    if (!msg) {
      result = fail(msg.error());
      break;
    }
    // Malformed envelopes are dropped; the connection goes on.
    if (auto env = decodeEnvelope(*msg)) dispatch(*env);
  }

  readToken.cancel();
  {
    std::lock_guard lk(mu_);
    if (conn_ == conn) {
      conn_.reset();
      readCancel_.reset();
    }
  }
  conn->Close();
  return result;
}

void Hub::closeConn() {
  std::shared_ptr<WSConn> conn;
  std::optional<CancelToken> cancel;
  {
    std::lock_guard lk(mu_);
    conn.swap(conn_);
    cancel.swap(readCancel_);
  }
  if (cancel) cancel->cancel();
  if (conn) conn->Close();
}

void Hub::announceLoop(CancelToken token) {
  announce();
  auto next = CancelToken::Clock::now() + timing_.announceInterval;
  while (!token.waitUntil(next)) {
    announce();
    next += timing_.announceInterval;
    // A ticker drops the ticks it could not deliver rather than bursting to catch up.
    if (auto now = CancelToken::Clock::now(); next < now) next = now + timing_.announceInterval;
  }
}

void Hub::announce() {
  Envelope env;
  env.type = std::string(TypePeerAnnounce);
  {
    std::lock_guard lk(mu_);
    env.deviceName = deviceName_;
    env.deviceType = deviceType_;
  }
  std::string name = env.deviceName;
  if (auto st = Send(std::move(env)); !st) {
    logging::debug("announce skipped", {{"node", localNodeID_}, {"err", st.error()}});
  } else {
    logging::debug("announce sent", {{"node", localNodeID_}, {"name", name}});
  }
}

}  // namespace kivo::signaling
