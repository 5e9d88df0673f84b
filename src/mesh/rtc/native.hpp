// native: the rtc backend over the native WebRTC library (libtgowt, with dcsctp).
//
// A factory owns three threads of the stack: network, worker and signaling. The
// signaling thread is rtc.hpp's callback thread: every callback of its peer connections
// and data channels (state changes, candidates, onDataChannel, onOpen, onMessage,
// onBufferedAmountLow, onClose) runs there, one at a time. Operations called from other
// threads hop onto it and wait (a proxy call); a send hops on to the network thread
// too. setCallbacks hands earlier events over on the signaling thread, after it returns.
//
// What the backend adds to the stack:
// - The SDP we hand out and set locally advertises a=max-message-size:65536, so the
//   peer never sends a bigger message; send refuses bigger ones itself before they
//   reach the stack (which would otherwise close the channel without telling the peer).
// - send refuses to queue past maxBufferedAmount (the stack would close the channel).
// - Candidates that arrive before the remote description wait for it.
// - No mDNS: host candidates carry their real address and nothing is multicast.
// - Options::loopbackOnly gathers on 127.0.0.1 only (own network list, loopback not
//   ignored, TCP candidates off); Options::stunServer adds "stun:<host:port>".
// - close() and destroying the factory tear down in the order the stack needs:
//   channel observers off, channels closed, connection closed and released, factory
//   released, threads stopped. No thread of the stack outlives the factory.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "mesh/rtc/rtc.hpp"

namespace kivo::mesh::rtc {

// Starts the stack's threads and makes its peer connection factory. Must not be
// destroyed on its own signaling thread (from inside a callback).
Result<std::unique_ptr<Factory>> makeNativeFactory(const Options& opts);

}  // namespace kivo::mesh::rtc
