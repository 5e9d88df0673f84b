/*
 * Looks up the certificate fingerprint in a description and rewrites its message size limit. Both
 * work line by line on the text without validating it, and lines that need no change are copied as
 * they are.
 */
#include "mesh/rtc/sdp.hpp"

#include <vector>

#include "core/text.hpp"

namespace kivo::mesh::rtc::sdp {
namespace {

// The lines of an SDP text without their endings; a last line without an ending counts.
std::vector<std::string_view> splitLines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

// The first newline decides for the whole text; one at position 0 has no '\r' before it and counts
// as "\n".
std::string_view lineEnding(std::string_view sdp) {
  auto nl = sdp.find('\n');
  if (nl != std::string_view::npos && (nl == 0 || sdp[nl - 1] != '\r')) return "\n";
  return "\r\n";
}

}  // namespace

std::string sha256Fingerprint(std::string_view sdp) {
  constexpr std::string_view prefix = "a=fingerprint:";
  for (auto line : splitLines(sdp)) {
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    auto sp = line.find(' ');
    // A line without a value, or with another algorithm, does not end the search.
    if (sp == std::string_view::npos) continue;
    if (text::asciiLower(line.substr(0, sp)) != "sha-256") continue;
    auto value = line.substr(sp + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

std::string withMaxMessageSize(std::string_view sdp, std::size_t size) {
  const std::string_view eol = lineEnding(sdp);
  const std::string attr = "a=max-message-size:" + std::to_string(size);
  std::string out;
  out.reserve(sdp.size() + 64);
  bool inApplication = false;
  bool seen = false;
  // Adds the missing line at the end of a section. It must run before inApplication and seen
  // change for the next m= line, and once more after the loop, because the last section has no m=
  // line after it.
  auto endSection = [&] {
    if (inApplication && !seen) out.append(attr).append(eol);
  };
  for (auto line : splitLines(sdp)) {
    if (line.starts_with("m=")) {
      endSection();
      inApplication = line.starts_with("m=application ");
      seen = false;
    }
    if (inApplication && line.starts_with("a=max-message-size:")) {
      out.append(attr).append(eol);
      seen = true;
      continue;
    }
    // Each line gets the chosen ending, even a last line that had none.
    out.append(line).append(eol);
  }
  endSection();
  return out;
}

}  // namespace kivo::mesh::rtc::sdp
