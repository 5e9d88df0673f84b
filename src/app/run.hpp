// One life of the node: configuration, logging, store, handler context, mesh start,
// both HTTP listeners, and the ordered stop.
#pragma once

#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace kivo::app {

// Runs until `ctx` is cancelled (clean stop: returns the joined shutdown errors, if any)
// or a listener fails (returns its error).
Status run(const CancelToken& ctx, const std::string& configPath);

}  // namespace kivo::app
