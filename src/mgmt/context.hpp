// The handler context: the node's objects that HTTP handlers reach.
//
// `run` fills the plain members once, before any listener starts, and they are only
// read afterwards. The two references the mesh start publishes later (the
// replicator's progress view and the session manager) are atomic shared pointers:
// they stay empty until the mesh has started (or for good, when its start failed),
// and handlers must accept their absence.
//
// Thread-safety: after start-up, any number of request threads read the context;
// repRef and meshRef may be stored from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "diskstat/diskstat.hpp"
#include "mgmt/json.hpp"

namespace kivo::nodecfg {
class Config;
}
namespace kivo::store {
class Catalog;
class Devices;
}
namespace kivo::s3 {
class MultipartCompletions;
}
namespace kivo::uievents {
class Hub;
}
namespace kivo::mgmt {

// What the progress route needs from the replicator: the downloads in flight.
// The replicator (or an adapter around it) implements this.
class ReplicationProgress {
 public:
  virtual ~ReplicationProgress() = default;
  virtual std::vector<ProgressItem> InFlight() = 0;
  // Bytes and frames on the wire, per peer.
  virtual std::vector<PeerTraffic> Traffic() { return {}; }
};

// What the device routes need of the session manager: a peer's session state and a
// way to break its connection. The mesh start publishes an adapter around its manager.
class MeshControl {
 public:
  struct PeerStatus {
    std::string state = "disconnected";
    std::string handshake = "pending";
    std::string error;  // the last session error for the peer, empty when none
  };
  virtual ~MeshControl() = default;
  virtual PeerStatus Status(const std::string& remoteNodeID) = 0;
  virtual void Disconnect(const std::string& remoteNodeID) = 0;
};

// Timing of the UI event stream. Production uses the defaults; tests shorten them.
struct EventStreamTimings {
  std::chrono::milliseconds pingInterval{30'000};  // between pings to the UI
  std::chrono::milliseconds pongWait{75'000};      // without a pong: the UI is gone
  std::chrono::milliseconds writeWait{10'000};     // for one event to be written
};

struct Context {
  nodecfg::Config* cfg = nullptr;
  // The store's roles; both are null when no store is open.
  store::Catalog* store = nullptr;    // buckets and objects
  store::Devices* devices = nullptr;  // the device list
  uievents::Hub* events = nullptr;    // the UI event hub
  // Starts the mesh once setup completes; empty when run installed none.
  std::function<Status()> onSetup;

  // Published by the mesh start; empty before it.
  std::atomic<std::shared_ptr<ReplicationProgress>> repRef;
  std::atomic<std::shared_ptr<MeshControl>> meshRef;

  EventStreamTimings eventTimings;
  // Volume and directory measurements of the storage usage route.
  diskstat::Meter meter;
  // The UI's multipart completions in progress (a repeated completion waits for the
  // running one); made by the object routes' registration when empty.
  std::shared_ptr<s3::MultipartCompletions> uploadCompletions;
};

}  // namespace kivo::mgmt
