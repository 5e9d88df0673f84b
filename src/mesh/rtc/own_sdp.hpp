// own_sdp: the session descriptions of the own backend: written for one data channel,
// read from any standard WebRTC peer (browsers, the native stack).
//
// Only the first m=application section that carries UDP/DTLS/SCTP webrtc-datachannel
// matters; ICE and DTLS attributes may sit at session or media level.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kivo::mesh::rtc::own {

struct SessionParams {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // SHA-256, "AB:CD:..."
  std::string setup;        // "actpass", "active" or "passive"
  std::string mid = "0";
  int sctpPort = 5000;
  std::size_t maxMessageSize = 65536;  // 0: the peer takes any size
  // a=x-kivo-max-packet: the largest SCTP packet the sender of the description takes
  // (own_link.hpp). Only this backend writes it; other peers ignore the line, and a
  // description without it (0) gets packets of the size every WebRTC peer takes.
  std::uint32_t maxPacketSize = 0;
  // "candidate:..." values (without "a="), local ones gathered so far or remote ones
  // carried in the description.
  std::vector<std::string> candidates;
};

std::string writeSdp(const SessionParams& p, std::uint64_t sessionId);

// Fails with a reason naming what is missing or malformed.
Result<SessionParams> parseSdp(std::string_view sdp);

}  // namespace kivo::mesh::rtc::own
