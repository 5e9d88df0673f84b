// PeerLink: everything this node sends to one connected peer, off the threads that
// produce it.
//
//  - The writer sends control frames (announcements, acknowledgements, lists) and runs
//    jobs (anti-entropy rounds, answers that read many records) in the order they were
//    queued, so whoever queues — an S3 request committing a version, the peer's
//    delivering thread — never waits for a congested channel. Gossip frames beyond
//    maxQueuedBytes are dropped (and a resync job runs once the queue has drained):
//    a stalled peer costs bounded memory and never slows a writer down.
//  - The blob server serves the peer's blob requests one at a time, so a device that
//    asks for 20,000 contents at once gets them one after the other rather than on
//    20,000 threads. A repeated request for the content being served replaces it.
//  - Every `period` the writer runs the periodic job (anti-entropy).
//
// Threads: two, owned; stop() (or the destructor) ends and joins them. The session's
// Send fails once the session has ended, so no send blocks stop for long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "mesh/peer.hpp"
#include "wire/bodies.hpp"
#include "wire/frame.hpp"

namespace kivo::replication {

// Frames and bytes on the wire with one peer, over all its sessions.
struct WireCounters {
  std::atomic<std::uint64_t> bytesSent{0}, framesSent{0};
  std::atomic<std::uint64_t> bytesReceived{0}, framesReceived{0};
};

class PeerLink {
 public:
  struct Options {
    std::size_t maxQueuedBytes = 32 * 1024 * 1024;
    std::chrono::milliseconds period{15 * 60 * 1000};
  };
  // Serves one blob request; runs on the blob server's thread; `aborted` turns true
  // when the peer asked again for the same content (then stop sending).
  using ServeFn = std::function<void(PeerLink& link, const wire::BlobRequest& req, const std::atomic<bool>& aborted)>;
  using JobFn = std::function<void(PeerLink& link)>;

  // Every frame sent is counted in `counters` (none: not counted).
  PeerLink(std::shared_ptr<mesh::Peer> peer, Options opts, ServeFn serve, JobFn periodic, JobFn resync,
           std::shared_ptr<WireCounters> counters = nullptr);
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  void stop();

  const std::string& nodeID() const { return nodeID_; }
  const std::string& secret() const { return secret_; }
  mesh::Peer& peer() { return *peer_; }

  // Queues a JSON frame for the writer. Droppable frames (gossip) are dropped when the
  // queue is full; the others are always queued (answers the peer asked for).
  void sendJSON(wire::Type type, const std::string& body, bool droppable = false);
  // Runs fn on the writer, in order with the frames.
  void post(JobFn fn);
  // Queues a blob request for the blob server.
  void requestBlob(wire::BlobRequest req);

  // Sends at once on the calling thread (the writer's jobs and the blob server).
  // Logs a failure at DEBUG; returns whether the frame went out.
  bool sendNow(wire::Type type, const std::string& body);
  bool sendFrame(std::span<const std::uint8_t> frame, wire::Type type, mesh::Lane lane);
  // Counts a frame sent straight through the peer (blob chunks).
  void countSent(std::size_t bytes);
  // Counts a frame that arrived from the peer.
  void countReceived(std::size_t bytes);

 private:
  using Item = std::variant<wire::Bytes, JobFn>;
  void writerLoop();
  void serverLoop();

  const std::shared_ptr<mesh::Peer> peer_;
  const std::string nodeID_;
  const std::string secret_;
  const Options opts_;
  const ServeFn serve_;
  const JobFn periodic_, resync_;
  const std::shared_ptr<WireCounters> counters_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;              // guarded by mu_
  std::deque<Item> queue_;             // guarded by mu_
  std::size_t queuedBytes_ = 0;        // guarded by mu_
  bool dropped_ = false;               // guarded by mu_: gossip was dropped; resync when drained
  std::deque<wire::BlobRequest> requests_;  // guarded by mu_
  std::string serving_;                // guarded by mu_: content hash being served
  std::atomic<bool> abortServing_{false};

  std::thread writer_, server_;
};

}  // namespace kivo::replication
