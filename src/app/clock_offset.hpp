// clock_offset: a store environment whose clock runs a fixed offset from the system's,
// for tests that need one node with a wrong clock among correct ones.
//
// KIVO_TEST_CLOCK_OFFSET_MS (a signed number of milliseconds) moves the physical time
// the store's hybrid logical clock reads; unset, empty or 0 leaves the store on the real
// disk and clock. Only the store's clock moves: logs, TLS and timers keep system time.
//
// Thread-safety: the environment returned is immutable after creation.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "store/env.hpp"

namespace kivo::app {

// The store environment KIVO_TEST_CLOCK_OFFSET_MS asks for: null when it is unset or 0;
// an error for a value that is not a whole number.
Result<std::shared_ptr<store::Env>> clockEnvFromEnvironment();

}  // namespace kivo::app
