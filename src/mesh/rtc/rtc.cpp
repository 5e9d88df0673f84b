/*
 * Maps connection states to their lowercase names for logs and error texts.
 */
#include "mesh/rtc/rtc.hpp"

namespace kivo::mesh::rtc {

std::string_view peerStateName(PeerState s) {
  switch (s) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

}  // namespace kivo::mesh::rtc
