#include "logging/sink.hpp"

namespace kivo::logging {

// Placeholder until the rotating file sink lands.
Result<std::shared_ptr<Closer>> Setup(const std::filesystem::path&, Level) {
  return fail("logging: file logging not available");
}

}  // namespace kivo::logging
