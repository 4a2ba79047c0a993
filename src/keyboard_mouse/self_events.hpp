// What a dispatcher remembers of its own actions, so that its consumer thread
// can drop the input events those actions cause (self filtering), and the
// counters it reports. No Python here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "../platform/run_token.hpp"
#include "../platform/channel.hpp"

namespace keyboard_mouse {

struct SelfEvent {
  double time;        // seconds since the Unix epoch
  uint32_t key_code;  // 0 for the mouse and for non-ASCII text
  bool release;       // always false for the mouse
};

class SelfEventQueue {
 public:
  // Entries this old are pruned at the next filtered event.
  static constexpr double kForgetAfter = 5.0;
  // Only an entry younger than this matches an incoming event.
  static constexpr double kMatchWindow = 0.5;

  // `capacity` below 1 is raised to 1.
  explicit SelfEventQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Appends an entry, evicting the oldest one when full.
  void record(double now, uint32_t key_code, bool release);
  // Keyboard: true when the event (key_code, release) was caused by us; the
  // matching entries are then consumed.
  bool filter_key(double now, uint32_t key_code, bool release);
  // Mouse: true when any of our mouse actions is younger than the window.
  bool filter_mouse(double now);

  std::vector<SelfEvent> snapshot();
  size_t capacity() const { return capacity_; }

 private:
  void prune(double now);  // caller holds mutex_

  const size_t capacity_;
  std::mutex mutex_;
  std::deque<SelfEvent> entries_;  // oldest first
};

struct StatsSnapshot {
  uint64_t dispatch_count = 0;
  uint64_t error_count = 0;
  uint64_t self_filtered_count = 0;
};

class DispatchStats {
 public:
  void add_dispatch() { bump(&StatsSnapshot::dispatch_count); }
  void add_error() { bump(&StatsSnapshot::error_count); }
  void add_self_filtered() { bump(&StatsSnapshot::self_filtered_count); }
  StatsSnapshot read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  void bump(uint64_t StatsSnapshot::*field) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(counts_.*field);
  }
  std::mutex mutex_;
  StatsSnapshot counts_;
};

// The consumer loop of one dispatcher run. Waits at most 200 ms per receive so
// that a run whose token was stopped ends soon even if its channel
// stays open; a channel whose senders are all gone ends it at once. The
// channel hands over everything queued in one batch; the token is still looked
// at before each event, so a stop ends delivery mid-batch.
// `is_self_event(event)` drops an event (counted as self-filtered);
// `deliver(event)` returns `stop` when the thread must end (the interpreter is
// closing), and every event it was handed is counted as dispatched unless it
// returns `skipped`. Returns true when the channel emptied of senders while
// the run was still active: the backend ended by itself (its device is gone),
// since a stop lowers the token first.
enum class Delivery { delivered, skipped, stop };

template <class Event, class IsSelfEvent, class Deliver>
bool run_consumer(platform::Channel<Event>& channel, const platform::RunToken& run,
                  IsSelfEvent&& is_self_event, Deliver&& deliver, DispatchStats& stats) {
  using Status = typename platform::Channel<Event>::Status;
  std::deque<Event> batch;
  while (!run.stopped()) {
    Status status = channel.receive(batch, std::chrono::milliseconds(200));
    if (status == Status::timeout) continue;
    if (status == Status::disconnected) return !run.stopped();
    for (; !batch.empty() && !run.stopped(); batch.pop_front()) {
      const Event& event = batch.front();
      if (is_self_event(event)) {
        stats.add_self_filtered();
        continue;
      }
      Delivery outcome = deliver(event);
      if (outcome == Delivery::stop) return false;
      if (outcome == Delivery::delivered) stats.add_dispatch();
    }
    batch.clear();
  }
  return false;
}

}  // namespace keyboard_mouse
