// TimedEnv: an Env that also supplies the physical time the store's clock reads.
//
// A store given one (Options::env) reads its clock's time from it; with any other Env
// the clock reads the system wall clock. Tests pin time this way.
#pragma once

#include <cstdint>

#include "store/env.hpp"

namespace kivo::store {

class TimedEnv : public Env {
 public:
  // Physical time in ms since the Unix epoch; called under the clock's mutex.
  virtual std::int64_t NowMs() = 0;
};

}  // namespace kivo::store
