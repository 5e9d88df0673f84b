// sdp_identity: which peer connection a description or a candidate comes from.
//
// A peer connection's ICE credentials (ufrag, password) and its DTLS certificate
// fingerprint are fixed for its life, and a new peer connection gets new ones. Comparing
// them tells a repeated offer of the connection we already know from the offer of a
// peer that has started over (restarted, or ended its side of the session), and a
// candidate of the current remote connection from a stale one still in flight.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <string>
#include <string_view>

#include "mesh/rtc/rtc.hpp"

namespace kivo::mesh {

struct SdpIdentity {
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;  // sha-256, as the description writes it

  bool empty() const { return ufrag.empty() && pwd.empty() && fingerprint.empty(); }
  bool operator==(const SdpIdentity&) const = default;
};

// The first a=ice-ufrag, a=ice-pwd and sha-256 a=fingerprint of the description.
SdpIdentity sdpIdentity(std::string_view sdp);

// The ufrag a trickled candidate names: its "ufrag" extension in the candidate line,
// else usernameFragment; empty when it names none.
std::string candidateUfrag(const rtc::Candidate& c);

}  // namespace kivo::mesh
