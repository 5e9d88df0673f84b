#include "mesh/rtc/backends.hpp"

#include <string>

#include "mesh/rtc/own.hpp"
#ifdef KIVO_HAVE_NATIVE_RTC
#include "mesh/rtc/native.hpp"
#endif

namespace kivo::mesh::rtc {

// Our own composition is the default: it needs no native library, and it is the faster
// one. KIVO_RTC=native still selects the native stack where the build has it.
std::string_view defaultBackend() { return "own"; }

std::vector<std::string_view> availableBackends() {
#ifdef KIVO_HAVE_NATIVE_RTC
  return {"own", "native"};
#else
  return {"own"};
#endif
}

Result<std::unique_ptr<Factory>> makeFactory(std::string_view backend, const Options& opts) {
  if (backend.empty()) backend = defaultBackend();
  if (backend == "own") return makeOwnFactory(opts);
#ifdef KIVO_HAVE_NATIVE_RTC
  if (backend == "native") return makeNativeFactory(opts);
#else
  if (backend == "native") return fail("rtc: the native WebRTC backend is not part of this build (libtgowt-dev missing)");
#endif
  return fail("rtc: unknown WebRTC backend \"" + std::string(backend) + "\" (own or native)");
}

}  // namespace kivo::mesh::rtc
