/*
 * Turns one environment variable into a store environment whose time is the physical clock plus a
 * constant, or into a null pointer when no shift is wanted. The parse is strict, so a mistyped
 * offset stops the caller with an error.
 */
#include "app/clock_offset.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "hlc/hlc.hpp"
#include "logging/log.hpp"

namespace kivo::app {

namespace {

class OffsetClockEnv final : public store::Env {
 public:
  explicit OffsetClockEnv(std::int64_t offsetMs) : offsetMs_(offsetMs) {}
  // Added at each read, so the shifted clock keeps advancing: with -5000 it stays five seconds
  // behind.
  std::int64_t NowMs() override { return hlc::physicalNow() + offsetMs_; }

 private:
  const std::int64_t offsetMs_;
};

}  // namespace

Result<std::shared_ptr<store::Env>> clockEnvFromEnvironment() {
  const char* raw = std::getenv("KIVO_TEST_CLOCK_OFFSET_MS");
  if (!raw) return std::shared_ptr<store::Env>{};
  std::string_view v = text::trimSpace(raw);
  if (v.empty()) return std::shared_ptr<store::Env>{};
  std::int64_t offset = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), offset);
  // from_chars stops at the first character it cannot use: "250ms" yields 250 with end at the "m"
  // and is refused here. An out-of-range number sets ec.
  if (ec != std::errc() || end != v.data() + v.size()) {
    return fail("KIVO_TEST_CLOCK_OFFSET_MS: not a whole number of milliseconds: " + text::goQuoted(v));
  }
  if (offset == 0) return std::shared_ptr<store::Env>{};
  logging::warn("store clock offset for tests", {{"offset_ms", offset}});
  return std::shared_ptr<store::Env>(std::make_shared<OffsetClockEnv>(offset));
}

}  // namespace kivo::app
