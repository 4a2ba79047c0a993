#include "run_token.hpp"

#include <algorithm>
#include <chrono>

namespace platform {

void RunToken::stop() {
  {
    // Stored under the mutex, so a sleeper between its check and its wait
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

bool RunToken::sleep_for(uint64_t ms) {
  // A wait converts its duration to a clock time point, which a period near
  // the 64-bit limit would overflow, so long periods are waited in pieces.
  constexpr uint64_t kPieceMs = 3'600'000;
  std::unique_lock<std::mutex> lock(mutex_);
  while (ms > 0 && !stopped()) {
    uint64_t piece = std::min(ms, kPieceMs);
    if (wake_.wait_for(lock, std::chrono::milliseconds(piece), [this] { return stopped(); })) break;
    ms -= piece;
  }
  return !stopped();
}

}  // namespace platform
