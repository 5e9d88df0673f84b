// own: the rtc backend of our own composition: libnice (ICE), OpenSSL 3 DTLS 1.2 over
// memory (own_dtls) and usrsctp over AF_CONN with DCEP (own_sctp). It speaks standard
// WebRTC data channels, so it pairs with the native backend and with browsers.
//
// A factory runs one thread, a GLib main loop: libnice's agents, the DTLS handshakes and
// SCTP's input all run there, and it is rtc.hpp's callback thread. Signaling operations
// (descriptions, candidates) hop onto it and wait; send() does not: it goes into SCTP,
// DTLS and the ICE socket from the caller's thread. usrsctp's own timer thread is
// process-wide; events it raises are posted to the loop.
//
// What the backend does on top of the protocols:
// - Descriptions advertise a=max-message-size:65536; send refuses larger messages, and
//   an incoming one above it ends the association.
// - The peer's DTLS certificate must match the remote description's SHA-256
//   fingerprint, or the connection fails (the reason is logged).
// - One data channel per connection: a second DCEP open is refused (its stream reset).
// - Options::loopbackOnly gathers on 127.0.0.1 only, without TCP candidates; no UPnP,
//   no mDNS. Options::stunServer ("host:port") adds server-reflexive candidates.
// - Candidates that arrive before the remote description wait for it.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "mesh/rtc/rtc.hpp"

namespace kivo::mesh::rtc {

// Starts the factory's thread. Must not be destroyed on that thread.
Result<std::unique_ptr<Factory>> makeOwnFactory(const Options& opts);

}  // namespace kivo::mesh::rtc
