// sdp: the few SDP text edits and look-ups the rtc backends need.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::mesh::rtc::sdp {

// The value of the first "a=fingerprint:sha-256 <value>" line ("AB:CD:..."), the
// algorithm name compared without case; empty when there is none.
std::string sha256Fingerprint(std::string_view sdp);

// The SDP with every "a=max-message-size:" line set to `size` and the line added to
// each m=application section that lacks it, so the peer never sends us more than
// `size` bytes in one message. Keeps the text's line ending ("\r\n" when it has none).
std::string withMaxMessageSize(std::string_view sdp, std::size_t size);

}  // namespace kivo::mesh::rtc::sdp
