#include "mesh/rtc/backends.hpp"

#include <string>

#include "mesh/rtc/own.hpp"
#ifdef KIVO_HAVE_NATIVE_RTC
#include "mesh/rtc/native.hpp"
#endif

namespace kivo::mesh::rtc {

// The native stack stays the default while the own backend has not yet run the node's
// end-to-end suites; a build without the native library runs the own backend.
std::string_view defaultBackend() {
#ifdef KIVO_HAVE_NATIVE_RTC
  return "native";
#else
  return "own";
#endif
}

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
