#include "clock.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace platform {

double epoch_seconds() noexcept {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  // Whole seconds and the rest apart: one double of nanoseconds would lose
  // the last digits.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

int64_t epoch_milliseconds() noexcept {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

uint64_t interval_ms(double seconds, double floor_seconds) noexcept {
  if (!(seconds >= floor_seconds)) seconds = floor_seconds;  // NaN too
  double ms = seconds * 1000.0;
  if (ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(ms);
}

}  // namespace platform
