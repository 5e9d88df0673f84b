// Test fixture: replicators over real stores, linked by in-memory peers that deliver
// each side's frames to the other on a thread of their own, in order (as the session
// manager does). Taps on the links watch, alter or drop frames in flight.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "replication/replicator.hpp"
#include "store/store.hpp"
#include "wire/bodies.hpp"
#include "wire/frame.hpp"

namespace kivo::replication::pipes {

namespace fs = std::filesystem;
inline const std::string kSecret = "00112233445566778899aabbccddeeff";

// Returns false to drop the frame; may change it.
using Tap = std::function<bool(wire::Bytes&)>;

class PipeEnd final : public mesh::Peer {
 public:
  PipeEnd(std::string remoteID, std::string localID, Replicator* target)
      : remote_(std::move(remoteID)), local_(std::move(localID)), target_(target) {}
  // Delivery starts once both ends are known to their replicators, as a session holds
  // what arrives before its pairing completes.
  void start() {
    thread_ = std::thread([this] { deliver(); });
  }
  ~PipeEnd() override { close(); }
  const std::string& NodeID() const override { return remote_; }
  std::string Secret() const override { return kSecret; }
  Status Send(std::span<const std::uint8_t> frame, mesh::Lane) override {
    wire::Bytes f(frame.begin(), frame.end());
    std::unique_lock lk(mu_);
    if (closed_) return fail("data channel not open");
    if (tap_) {
      Tap tap = tap_;
      lk.unlock();
      if (!tap(f)) return ok();
      lk.lock();
    }
    q_.push_back(std::move(f));
    cv_.notify_all();
    return ok();
  }
  void setTap(Tap t) {
    std::lock_guard lk(mu_);
    tap_ = std::move(t);
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void deliver() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
      if (closed_) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      target_->OnPeerFrame(local_, f);
      lk.lock();
    }
  }
  const std::string remote_, local_;
  Replicator* const target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<wire::Bytes> q_;
  Tap tap_;
  std::thread thread_;
};

struct Node {
  explicit Node(std::string nodeID, Options opts = {}) : id(std::move(nodeID)) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kivo-rep-test-" + id + "-" + std::to_string(rd()));
    st = store::Store::Open(store::Options{dir.string(), id}).value();
    rep = std::make_unique<Replicator>(st, opts);
    st->SetVersionHook([r = rep.get()](const store::Version& v) { r->OnLocalVersion(v); });
    st->SetBucketHook([r = rep.get()](const store::BucketRecord& b) { r->OnLocalBucket(b); });
    st->SetPurgeHook([r = rep.get()](const store::PurgeRecord& p) { r->OnLocalPurge(p); });
    EXPECT_TRUE(st->CreateBucket("bk", "bk"));
  }
  ~Node() {
    st->SetVersionHook(nullptr);
    st->SetBucketHook(nullptr);
    st->SetPurgeHook(nullptr);
    rep->stop();
    (void)st->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  store::Version put(const std::string& key, const std::string& data, store::UserMeta meta = {}) {
    return st->PutVersion("bk", key, "application/octet-stream", store::readerFromString(data), meta).value();
  }
  bool has(const store::Version& v) { return st->HasVersion(v.Bucket, v.Key, v.VersionID).value_or(false); }
  std::string bytes(const store::Version& v) {
    auto got = st->GetVersion(v.Bucket, v.Key, v.VersionID);
    if (!got) return "<none>";
    auto f = st->Open(*got);
    return f ? f->readAll().value_or("<read>") : "<open>";
  }
  std::size_t tmpFiles() {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir / "tmp")) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::string id;
  fs::path dir;
  std::shared_ptr<store::Store> st;
  std::unique_ptr<Replicator> rep;
};

// Two nodes' ends of one link: ab is how a sees b (a's sends reach b), ba the reverse.
struct Link {
  Link(Node& a, Node& b, Tap ab = {}, Tap ba = {}) : a_(a), b_(b), tapAB(std::move(ab)), tapBA(std::move(ba)) {
    connect();
  }
  ~Link() { disconnect(); }
  void connect() {
    ab = std::make_shared<PipeEnd>(b_.id, a_.id, b_.rep.get());
    ba = std::make_shared<PipeEnd>(a_.id, b_.id, a_.rep.get());
    if (tapAB) ab->setTap(tapAB);
    if (tapBA) ba->setTap(tapBA);
    a_.rep->OnPeerConnected(ab);
    b_.rep->OnPeerConnected(ba);
    ab->start();
    ba->start();
    up = true;
  }
  void disconnect() {
    if (!up) return;
    up = false;
    ab->close();
    ba->close();
    a_.rep->OnPeerDisconnected(b_.id);
    b_.rep->OnPeerDisconnected(a_.id);
  }
  Node &a_, &b_;
  std::shared_ptr<PipeEnd> ab, ba;
  Tap tapAB, tapBA;  // installed at every connect
  bool up = false;
};

inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Decodes a frame sent on a link (all links share one key).
inline std::optional<wire::Decoded> open(const wire::Bytes& f) {
  auto d = wire::Decode(kSecret, f);
  return d ? std::optional(*d) : std::nullopt;
}

}  // namespace kivo::replication::pipes
