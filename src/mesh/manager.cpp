#include "mesh/manager.hpp"

#include "core/text.hpp"
#include "logging/log.hpp"
#include "mesh/pairsecret.hpp"

namespace kivo::mesh {

namespace {

// The longest prefix of at most max bytes that ends at a character boundary.
std::string capName(std::string_view name, std::size_t max) {
  if (name.size() <= max) return std::string(name);
  std::size_t end = 0;
  while (end < name.size()) {
    std::size_t n = text::utf8SequenceLength(name, end);
    if (n == 0) n = 1;  // damaged bytes are repaired by whoever shows the name
    if (end + n > max) break;
    end += n;
  }
  return std::string(name.substr(0, end));
}

}  // namespace

Manager::Manager(LocalProfile local, std::string_view storageSecret, PeerObserver* obs,
                 std::shared_ptr<signaling::Link> link, std::shared_ptr<rtc::Factory> factory, Options opts)
    : local_{std::string(text::trimSpace(local.NodeID)), std::move(local.DeviceName), local.DeviceType},
      storageSecret_(text::trimSpace(storageSecret)),
      obs_(obs),
      link_(std::move(link)),
      factory_(std::move(factory)),
      opts_(opts) {}

Manager::~Manager() { Stop(); }

void Manager::SetDeviceRegistry(DeviceRegistry* r) { registry_ = r; }

void Manager::SetDeviceChangeHook(std::function<void()> fn) { onDeviceChange_ = std::move(fn); }

void Manager::Start(const CancelToken& ctx) {
  {
    std::lock_guard lk(mu_);
    if (token_ || stopped_) return;
    token_ = ctx.child();
  }
  if (link_) {
    link_->SetPeerAnnounceHandler([this](const std::string& id, const std::string& name, std::int64_t type) {
      onAnnounce(id, name, type);
    });
  }
}

void Manager::Stop() {
  std::map<std::uint64_t, std::thread> tasks;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (token_) token_->cancel();
  }
  if (link_) link_->SetPeerAnnounceHandler(nullptr);
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
    finished_.clear();
  }
  for (auto& [id, t] : tasks) t.join();
  std::lock_guard lk(mu_);
  sessions_.clear();
}

void Manager::onAnnounce(const std::string& rawID, const std::string& rawName, std::int64_t deviceType) {
  std::string remote(text::trimSpace(rawID));
  if (remote.empty() || remote == local_.NodeID || storageSecret_.empty()) return;
  reapFinished();

  if (registry_) {
    if (auto st = registry_->UpsertMeshDevice(remote, capName(rawName, maxAnnouncedNameBytes), deviceType); !st) {
      logging::debug("device registry upsert failed", {{"remote", remote}, {"err", st.error()}});
    }
  }
  deviceChanged();

  {
    std::lock_guard lk(mu_);
    if (stopped_ || !token_) return;
    std::size_t connecting = 0;
    for (const auto& [id, other] : sessions_) {
      auto st = other->Status().state;
      if (id == remote && (st == "connecting" || st == "connected")) return;
      if (st == "connecting" || st == "idle") ++connecting;
    }
    if (connecting >= opts_.maxConnecting) return;  // the peer's next announce tries again

    startSessionLocked(remote, "");
  }
  // A peer that just came up may not know us yet; when it is the one to offer, it
  // would wait for our next periodic announce (up to its whole interval). It hears us
  // now. Its own announce in reply finds this session connecting and stops there.
  if (link_) link_->AnnounceNow();
}

void Manager::startSessionLocked(const std::string& remote, const std::string& initialOffer) {
  ConnectParams p;
  p.RemoteNodeID = remote;
  p.Role = local_.NodeID < remote ? "offer" : "answer";
  p.Local = local_;
  p.StorageSecret = storageSecret_;
  p.PairSecret = DerivePairingSecret(storageSecret_, local_.NodeID, remote);
  p.Sink = this;
  p.InitialOffer = initialOffer;
  auto s = Session::Create(std::move(p), link_, factory_, *token_, opts_.timings);
  sessions_[remote] = s;
  auto task = nextTask_++;
  tasks_.emplace(task, std::thread([this, task, s] { runSession(task, s); }));
}

// The session that stood for the peer has ended (and reported so); its successor starts
// now, not at the peer's next announce, so both ends meet on the new connection.
void Manager::OnPeerRestarted(const std::string& remoteNodeID, const std::string& offerSdp, const Peer* session) {
  std::lock_guard lk(mu_);
  if (stopped_ || !token_) return;
  // The ended session's task may have removed it already; another session in its
  // place was started since and stays.
  auto it = sessions_.find(remoteNodeID);
  if (it != sessions_.end() && it->second.get() != session) return;
  startSessionLocked(remoteNodeID, offerSdp);
}

void Manager::runSession(std::uint64_t task, const std::shared_ptr<Session>& s) {
  auto st = s->Connect();
  auto view = s->Status();
  if (!st) logging::debug("mesh session ended", {{"remote", s->NodeID()}, {"err", st.error()}});
  std::lock_guard lk(mu_);
  auto it = sessions_.find(s->NodeID());
  if (it != sessions_.end() && it->second == s) {
    sessions_.erase(it);
    // A pairing that failed stays visible (a mistyped storage secret, say) until the
    // peer pairs; a shutdown or a requested disconnect is not an error to show.
    if (view.state == "failed" && !stopped_) lastError_[s->NodeID()] = view.errMsg;
  }
  finished_.push_back(task);
}

void Manager::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    for (auto id : finished_) {
      if (auto it = tasks_.find(id); it != tasks_.end()) {
        done.push_back(std::move(it->second));
        tasks_.erase(it);
      }
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

Manager::PeerStatus Manager::Status(const std::string& remoteNodeID) const {
  std::lock_guard lk(mu_);
  PeerStatus out;
  if (auto it = sessions_.find(remoteNodeID); it != sessions_.end()) {
    auto v = it->second->Status();
    out.state = v.state;
    out.handshake = v.handshake;
    out.error = v.errMsg;
    out.found = true;
  }
  if (out.error.empty()) {
    if (auto it = lastError_.find(remoteNodeID); it != lastError_.end()) out.error = it->second;
  }
  return out;
}

void Manager::Disconnect(const std::string& remoteNodeID) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(remoteNodeID);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  s->Disconnect();
}

void Manager::OnConnected(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lk(mu_);
    lastError_.erase(peer->NodeID());
  }
  if (registry_) {
    if (auto st = registry_->SetDeviceOnline(peer->NodeID(), true); !st) {
      logging::debug("device registry online failed", {{"remote", peer->NodeID()}, {"err", st.error()}});
    }
    deviceChanged();
  }
  if (obs_) obs_->OnPeerConnected(peer);
}

void Manager::OnDisconnected(const std::string& remoteNodeID) {
  if (registry_) {
    if (auto st = registry_->SetDeviceOnline(remoteNodeID, false); !st) {
      logging::debug("device registry offline failed", {{"remote", remoteNodeID}, {"err", st.error()}});
    }
    deviceChanged();
  }
  if (obs_) obs_->OnPeerDisconnected(remoteNodeID);
}

void Manager::OnFrame(const std::string& remoteNodeID, std::span<const std::uint8_t> frame) {
  if (obs_) obs_->OnPeerFrame(remoteNodeID, frame);
}

void Manager::deviceChanged() {
  if (onDeviceChange_) onDeviceChange_();
}

}  // namespace kivo::mesh
