#include "mesh/rtc/native_network.hpp"

#include <netinet/in.h>

#include <vector>

#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

namespace kivo::mesh::rtc::native {
namespace {

class HostNetworkManager final : public ::rtc::BasicNetworkManager {
 public:
  using BasicNetworkManager::BasicNetworkManager;
  webrtc::MdnsResponderInterface* GetMdnsResponder() const override { return nullptr; }
};

// Used on the network thread only (the stack's rule for network managers).
class LoopbackNetworkManager final : public ::rtc::NetworkManagerBase {
 public:
  void StartUpdating() override {
    if (!listed_) {
      const ::rtc::IPAddress lo(INADDR_LOOPBACK);
      auto net = std::make_unique<::rtc::Network>("lo", "loopback", lo, 8, ::rtc::ADAPTER_TYPE_LOOPBACK);
      net->AddIP(lo);
      std::vector<std::unique_ptr<::rtc::Network>> list;
      list.push_back(std::move(net));
      bool changed = false;
      MergeNetworkList(std::move(list), &changed);
      listed_ = true;
    }
    ++starts_;
    // The port allocator expects the list after StartUpdating returns, as the system
    // network manager sends it; `alive_` keeps a late task off a destroyed manager.
    ::rtc::Thread::Current()->PostTask([this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock() && starts_ > 0) SignalNetworksChanged();
    });
  }
  void StopUpdating() override {
    if (starts_ > 0) --starts_;
  }
  webrtc::MdnsResponderInterface* GetMdnsResponder() const override { return nullptr; }

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  int starts_ = 0;
  bool listed_ = false;
};

}  // namespace

std::unique_ptr<::rtc::NetworkManager> makeHostNetworkManager(::rtc::SocketFactory* sockets) {
  return std::make_unique<HostNetworkManager>(sockets);
}

std::unique_ptr<::rtc::NetworkManager> makeLoopbackNetworkManager() {
  return std::make_unique<LoopbackNetworkManager>();
}

}  // namespace kivo::mesh::rtc::native
