// backends: picks the WebRTC stack a process runs by name.
//
// "own" is our composition of libnice, OpenSSL and usrsctp (always built, the default);
// "native" is the native WebRTC library, present only when the build found libtgowt.
//
// Thread-safety: stateless functions.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "mesh/rtc/rtc.hpp"

namespace kivo::mesh::rtc {

// The backend used when none is named.
std::string_view defaultBackend();
// The names this build can make.
std::vector<std::string_view> availableBackends();
// An empty name means the default. Unknown or absent backends fail with a reason.
Result<std::unique_ptr<Factory>> makeFactory(std::string_view backend, const Options& opts);

}  // namespace kivo::mesh::rtc
