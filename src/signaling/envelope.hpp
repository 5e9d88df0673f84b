// Envelope: one signaling message, sent as one JSON object per WebSocket text message.
//
// Members are written in the order type, from_node_id, to_node_id, device_name,
// device_type, sdp, ice; each is omitted when empty (0 for device_type, absent for ice).
// Decoding ignores unknown members and rejects members of the wrong JSON type.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kivo::signaling {

inline constexpr std::string_view TypePeerAnnounce = "peer.announce";
inline constexpr std::string_view TypeOffer = "offer";
inline constexpr std::string_view TypeAnswer = "answer";
inline constexpr std::string_view TypeIce = "ice";

// The W3C RTCIceCandidateInit dictionary; its four members are always written.
struct IceCandidate {
  std::string candidate{};
  std::optional<std::string> sdpMid{};
  std::optional<std::uint16_t> sdpMLineIndex{};
  std::optional<std::string> usernameFragment{};

  bool operator==(const IceCandidate&) const = default;
};

struct Envelope {
  std::string type{};
  std::string fromNodeID{};   // from_node_id
  std::string toNodeID{};     // to_node_id
  std::string deviceName{};   // device_name
  std::int64_t deviceType = 0;  // device_type
  std::string sdp{};
  std::optional<IceCandidate> ice{};

  bool operator==(const Envelope&) const = default;
};

std::string encodeEnvelope(const Envelope& env);
// Fails on text that is not a JSON object or has a member of the wrong type.
Result<Envelope> decodeEnvelope(std::string_view text);

// True for the four message types the mesh knows.
bool knownType(std::string_view type);

}  // namespace kivo::signaling
