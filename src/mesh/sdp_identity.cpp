/*
 * Extracts the values that tell one peer connection from another. The session stores the identity
 * of the description it applied and compares later ones with it, and it drops candidates whose
 * ufrag differs from the stored one.
 */
#include "mesh/sdp_identity.hpp"

#include "mesh/rtc/sdp.hpp"

namespace kivo::mesh {

namespace {

// The key includes the colon, and the first line starting with it wins, at whichever level it
// stands.
std::string attribute(std::string_view sdp, std::string_view key) {
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto nl = sdp.find('\n', pos);
    auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

}  // namespace

SdpIdentity sdpIdentity(std::string_view sdp) {
  return {attribute(sdp, "a=ice-ufrag:"), attribute(sdp, "a=ice-pwd:"), rtc::sdp::sha256Fingerprint(sdp)};
}

std::string candidateUfrag(const rtc::Candidate& c) {
  std::string_view s = c.candidate;
  constexpr std::string_view key = " ufrag ";
  auto at = s.find(key);
  if (at == std::string_view::npos) return c.usernameFragment;
  s.remove_prefix(at + key.size());
  // For "... ufrag abcd network-cost 10" this gives "abcd"; with no further space it takes the
  // rest.
  return std::string(s.substr(0, s.find(' ')));
}

}  // namespace kivo::mesh
