/*
 * Turns SessionParams into the text of a one-channel session description and reads such a text
 * back into the same struct. Reading is a single pass over the lines that tracks which section it
 * is in, followed by checks on the collected values. Those checks wait for the end because ICE and
 * DTLS attributes may come from either the session part or the chosen section. Malformed input
 * gives the caller an error and no partly filled struct.
 */
#include "mesh/rtc/own_sdp.hpp"

#include <cctype>
#include <charconv>

#include "core/text.hpp"

namespace kivo::mesh::rtc::own {
namespace {

// Accepts both "\r\n" and "\n" endings and drops blank lines, so a trailing empty line never
// reaches the malformed-line check in parseSdp. The views point into sdp, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

// True for an empty string too, so callers check the length as well.
bool iceChars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// 32 colon-separated hex pairs.
bool sha256FingerprintShape(std::string_view f) {
  // 32 pairs and 31 colons make 95 characters, with a colon at indexes 2, 5, up to 92.
  if (f.size() != 32 * 3 - 1) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The whole string must be the number: "5000" passes, while "5000 " and "+5000" fail, as does a
// value too large for T.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Error bad(std::string_view why) { return Error("rtc: bad remote description: " + std::string(why)); }

}  // namespace

std::string writeSdp(const SessionParams& p, std::uint64_t sessionId) {
  std::string s;
  s.reserve(512 + 128 * p.candidates.size());
  // The result of std::to_string is a temporary that lives until the call ends, long enough for
  // append to copy it.
  auto line = [&s](std::string_view a, std::string_view b = {}) { s.append(a).append(b).append("\r\n"); };
  line("v=0");
  line("o=- ", std::to_string(sessionId) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE ", p.mid);
  line("a=msid-semantic: WMS");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  // Each candidate already begins with "candidate:", the form in which parseSdp stores it.
  for (const auto& c : p.candidates) line("a=", c);
  line("a=ice-ufrag:", p.iceUfrag);
  line("a=ice-pwd:", p.icePwd);
  line("a=ice-options:trickle");
  line("a=fingerprint:sha-256 ", p.fingerprint);
  line("a=setup:", p.setup);
  line("a=mid:", p.mid);
  line("a=sctp-port:", std::to_string(p.sctpPort));
  line("a=max-message-size:", std::to_string(p.maxMessageSize));
  if (p.maxPacketSize > 0) line("a=x-kivo-max-packet:", std::to_string(p.maxPacketSize));
  return s;
}

Result<SessionParams> parseSdp(std::string_view sdp) {
  auto lines = splitLines(sdp);
  if (lines.empty() || lines.front() != "v=0") return std::unexpected(bad("it does not start with v=0"));

  SessionParams p;
  p.mid.clear();
  std::string fingerprintAlg;
  bool inSection = false;   // inside the data channel's m= section
  bool foundSection = false;
  bool sessionLevel = true;
  for (auto line : lines) {
    // The quoted part is cut to 40 characters to keep the error short.
    if (line.size() < 2 || line[1] != '=') return std::unexpected(bad("malformed line \"" + std::string(line.substr(0, 40)) + "\""));
    if (line.starts_with("m=")) {
      sessionLevel = false;
      const bool dataChannel = line.starts_with("m=application ") && line.find(" UDP/DTLS/SCTP ") != std::string_view::npos &&
                               line.ends_with(" webrtc-datachannel");
      // Only the first matching section counts; a second one leaves inSection false, so its lines
      // are skipped.
      inSection = dataChannel && !foundSection;
      if (inSection) foundSection = true;
      continue;
    }
    // Lines before the first m= line still pass here, as defaults for the whole description.
    if (!sessionLevel && !inSection) continue;
    if (!line.starts_with("a=")) continue;
    auto attr = line.substr(2);
    auto colon = attr.find(':');
    auto name = attr.substr(0, colon);
    auto value = colon == std::string_view::npos ? std::string_view() : attr.substr(colon + 1);
    if (name == "ice-ufrag") {
      // A later line overwrites an earlier one, so a value in the section replaces the
      // session-level one. The same holds for the password, fingerprint and setup.
      p.iceUfrag = value;
    } else if (name == "ice-pwd") {
      p.icePwd = value;
    } else if (name == "fingerprint") {
      auto sp = value.find(' ');
      if (sp == std::string_view::npos) return std::unexpected(bad("malformed a=fingerprint"));
      auto alg = text::asciiLower(value.substr(0, sp));
      if (alg != "sha-256") continue;  // another algorithm may come as well
      fingerprintAlg = alg;
      // Uppercased so that the stored form does not depend on how the peer writes its hex digits.
      p.fingerprint = upper(text::trimSpace(value.substr(sp + 1)));
    } else if (name == "setup") {
      p.setup = value;
    } else if (name == "mid" && inSection) {
      p.mid = value;
    } else if (name == "sctp-port" && inSection) {
      // sctpPort is an int, so 65536 parses and is then refused by the range check. Without this
      // line the default 5000 stays.
      if (!parseNumber(value, p.sctpPort) || p.sctpPort < 1 || p.sctpPort > 65535)
        return std::unexpected(bad("a=sctp-port out of range"));
    } else if (name == "max-message-size" && inSection) {
      if (!parseNumber(value, p.maxMessageSize)) return std::unexpected(bad("malformed a=max-message-size"));
    } else if (name == "x-kivo-max-packet" && inSection) {
      if (!parseNumber(value, p.maxPacketSize)) return std::unexpected(bad("malformed a=x-kivo-max-packet"));
    } else if (name == "candidate" && inSection) {
      p.candidates.emplace_back(attr);
    }
  }
  // Checked first, so a description with no data channel is reported as that and not as lacking
  // credentials.
  if (!foundSection) return std::unexpected(bad("no m=application UDP/DTLS/SCTP webrtc-datachannel section"));
  if (p.iceUfrag.size() < 4 || p.iceUfrag.size() > 256 || !iceChars(p.iceUfrag))
    return std::unexpected(bad("missing or malformed a=ice-ufrag"));
  if (p.icePwd.size() < 22 || p.icePwd.size() > 256 || !iceChars(p.icePwd))
    return std::unexpected(bad("missing or malformed a=ice-pwd"));
  if (fingerprintAlg.empty() || !sha256FingerprintShape(p.fingerprint))
    return std::unexpected(bad("missing or malformed a=fingerprint:sha-256"));
  if (p.setup != "actpass" && p.setup != "active" && p.setup != "passive")
    return std::unexpected(bad("missing or unknown a=setup"));
  // Covers a missing a=mid as well as one with an empty value.
  if (p.mid.empty()) p.mid = "0";
  return p;
}

}  // namespace kivo::mesh::rtc::own
