// native_network: the network lists the native backend gathers candidates on.
//
// Internal to the native backend (includes the WebRTC library's headers). Both managers
// have no mDNS responder, so host candidates keep their real address and nothing is
// sent to a multicast group.
#pragma once

#include <memory>

#include "rtc_base/network.h"
#include "rtc_base/socket_factory.h"

namespace kivo::mesh::rtc::native {

// The machine's interfaces as the stack enumerates them.
std::unique_ptr<::rtc::NetworkManager> makeHostNetworkManager(::rtc::SocketFactory* sockets);

// One network holding 127.0.0.1, of the loopback type (the factory's ignore mask must
// let loopback through).
std::unique_ptr<::rtc::NetworkManager> makeLoopbackNetworkManager();

}  // namespace kivo::mesh::rtc::native
