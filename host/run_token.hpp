// The stop signal for one run of background threads.
//
// Each start makes a new token and hands it to the threads it launches; stop
// lowers that token only. A stop followed at once by a start therefore never
// leaves the old threads running beside the new ones: they see their own
// token stopped even though the owner is running again.
#pragma once

#include <atomic>
#include <cstdint>

#include "mutex.hpp"

namespace host {

class RunToken {
 public:
  RunToken() = default;
  RunToken(const RunToken&) = delete;
  RunToken& operator=(const RunToken&) = delete;

  // Any thread. Holding the interpreter lock, it is given away while the
  // token's mutex is contended.
  void stop();
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  // Waits `ms` milliseconds (any length, even the largest) or until stopped;
  // true while the run goes on. Called without the interpreter lock.
  bool sleep_for(uint64_t ms);

 private:
  Mutex mutex_;
  CondVar wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace host
