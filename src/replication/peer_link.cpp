/*
 * Runs two threads for one peer, so that serving blobs does not hold up other traffic. The writer
 * sends queued frames and runs posted jobs in order, with a periodic round when the queue is idle;
 * the server answers blob requests one at a time. Both sleep on the same condition variable and
 * share state under mu_, which they release while sending or calling back.
 */
#include "replication/peer_link.hpp"

#include "logging/log.hpp"

namespace kivo::replication {

PeerLink::PeerLink(std::shared_ptr<mesh::Peer> peer, Options opts, ServeFn serve, JobFn periodic, JobFn resync,
                   std::shared_ptr<WireCounters> counters)
    : peer_(std::move(peer)),
      nodeID_(peer_->NodeID()),
      secret_(peer_->Secret()),
      opts_(opts),
      serve_(std::move(serve)),
      periodic_(std::move(periodic)),
      resync_(std::move(resync)),
      counters_(std::move(counters)) {
  // Started in the body, when all members are constructed, because the loops use them at once.
  writer_ = std::thread([this] { writerLoop(); });
  server_ = std::thread([this] { serverLoop(); });
}

PeerLink::~PeerLink() { stop(); }

// The joins wait for a running callback to return, so a callback must not call this: a thread
// cannot join itself. A repeated call finds nothing left to join.
void PeerLink::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    abortServing_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (server_.joinable()) server_.join();
}

void PeerLink::sendJSON(wire::Type type, const std::string& body, bool droppable) {
  auto frame = wire::Encode(secret_, type, body);
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // With a limit of 1000 and 900 bytes queued, a droppable frame of 200 is refused; any other is
    // queued and brings the total to 1100.
    if (droppable && queuedBytes_ + frame.size() > opts_.maxQueuedBytes) {
      if (!dropped_) logging::warn("replication queue full, gossip dropped", {{"peer", nodeID_}});
      dropped_ = true;
      return;
    }
    queuedBytes_ += frame.size();
    queue_.emplace_back(std::move(frame));
  }
  cv_.notify_all();
}

void PeerLink::post(JobFn fn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // Jobs keep their place among the frames but do not count towards queuedBytes_.
    queue_.emplace_back(std::move(fn));
  }
  cv_.notify_all();
}

void PeerLink::requestBlob(wire::BlobRequest req) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // A content asked for again replaces the earlier request: the peer resumes from
    // the offset it names now.
    if (req.content_hash == serving_) abortServing_ = true;
    // Leaves at most one waiting request per content; the new one joins at the back.
    std::erase_if(requests_, [&](const wire::BlobRequest& r) { return r.content_hash == req.content_hash; });
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
}

bool PeerLink::sendFrame(std::span<const std::uint8_t> frame, wire::Type type, mesh::Lane lane) {
  auto st = peer_->Send(frame, lane);
  if (!st) {
    logging::debug("replication send", {{"peer", nodeID_}, {"type", static_cast<int>(type)}, {"err", st.error()}});
    return false;
  }
  countSent(frame.size());
  return true;
}

void PeerLink::countReceived(std::size_t bytes) {
  if (!counters_) return;
  counters_->bytesReceived += bytes;
  ++counters_->framesReceived;
}

void PeerLink::countSent(std::size_t bytes) {
  if (!counters_) return;
  counters_->bytesSent += bytes;
  ++counters_->framesSent;
}

// Skips the queue and sends on the calling thread, so it can overtake frames already waiting.
bool PeerLink::sendNow(wire::Type type, const std::string& body) {
  auto frame = wire::Encode(secret_, type, body);
  return sendFrame(frame, type, mesh::Lane::Control);
}

void PeerLink::writerLoop() {
  auto nextRound = std::chrono::steady_clock::now() + opts_.period;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait_until(lk, nextRound, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    if (queue_.empty()) {
      if (std::chrono::steady_clock::now() < nextRound) continue;
      // Counted from now rather than from the missed deadline, so a delayed round is not followed
      // by a burst.
      nextRound = std::chrono::steady_clock::now() + opts_.period;
      lk.unlock();
      if (periodic_) periodic_(*this);
      lk.lock();
      continue;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (auto* frame = std::get_if<wire::Bytes>(&item)) queuedBytes_ -= frame->size();
    // Resync waits until the last queued item is taken. The flag is cleared under the lock, so a
    // drop during the resync sets it again and earns another.
    const bool resync = queue_.empty() && dropped_;
    if (resync) dropped_ = false;
    // Jobs may call sendJSON or post, which take mu_ themselves and would deadlock if it were
    // still held.
    lk.unlock();
    if (auto* frame = std::get_if<wire::Bytes>(&item)) {
      sendFrame(*frame, (*frame)[0], mesh::Lane::Control);
    } else {
      std::get<JobFn>(item)(*this);
    }
    if (resync && resync_) resync_(*this);
    lk.lock();
  }
}

void PeerLink::serverLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !requests_.empty(); });
    if (stopping_) return;
    wire::BlobRequest req = std::move(requests_.front());
    requests_.pop_front();
    serving_ = req.content_hash;
    // Reset under the same lock as the stopping_ test, so an abort set by stop cannot be wiped out
    // here.
    abortServing_ = false;
    lk.unlock();
    serve_(*this, req, abortServing_);
    lk.lock();
    serving_.clear();
  }
}

}  // namespace kivo::replication
