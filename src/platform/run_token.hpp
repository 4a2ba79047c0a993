// The stop signal for one run of background threads.
//
// Each start makes a new token and hands it to the threads it launches; stop
// lowers that token only. A stop followed at once by a start therefore never
// leaves the old threads running beside the new ones: they see their own
// token stopped even though the owner is running again.
//
// No Python here: the token's mutex is held only to store the flag or to
// start a wait, never across anything else, so a caller holding the
// interpreter lock may take it (as with the channel).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class RunToken {
 public:
  RunToken() = default;
  RunToken(const RunToken&) = delete;
  RunToken& operator=(const RunToken&) = delete;

  // Any thread.
  void stop();
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  // Waits `ms` milliseconds (any length, even the largest) or until stopped;
  // true while the run goes on. Called without the interpreter lock.
  bool sleep_for(uint64_t ms);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace platform
