// Time stamps, polling intervals and record numbers, the same for every source.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Wall-clock time since the Unix epoch; 0 for a clock set before it.
double epoch_seconds() noexcept;
int64_t epoch_milliseconds() noexcept;

// A polling interval given in seconds, as whole milliseconds. NaN and
// anything below `floor_seconds` become the floor; the conversion saturates,
// so an infinite interval is the largest value (a wait of that length is
// slept in pieces, see platform::RunToken::sleep_for).
uint64_t interval_ms(double seconds, double floor_seconds) noexcept;

// Numbers records in the order they are made; the first is 1.
class SequenceCounter {
 public:
  // The current number; the counter moves on.
  uint64_t take() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_{1};
};

}  // namespace platform
