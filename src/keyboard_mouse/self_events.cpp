#include "self_events.hpp"

#include <algorithm>

namespace keyboard_mouse {

void SelfEventQueue::record(double now, uint32_t key_code, bool release) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(SelfEvent{now, key_code, release});
}

void SelfEventQueue::prune(double now) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const SelfEvent& e) { return now - e.time >= kForgetAfter; }),
                 entries_.end());
}

bool SelfEventQueue::filter_key(double now, uint32_t key_code, bool release) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  auto same_key = [&](const SelfEvent& e) {
    return e.key_code == key_code && e.release == release;
  };
  bool matched = std::any_of(entries_.begin(), entries_.end(), [&](const SelfEvent& e) {
    return same_key(e) && now - e.time < kMatchWindow;
  });
  if (!matched) return false;
  // One action may show up as one event only; older entries of the same key
  // and direction go with it.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), same_key), entries_.end());
  return true;
}

bool SelfEventQueue::filter_mouse(double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  bool recent = std::any_of(entries_.begin(), entries_.end(),
                            [&](const SelfEvent& e) { return now - e.time < kMatchWindow; });
  if (!recent) return false;
  // A mouse action may cause several events (a move, then a button), so the
  // young entries stay and keep filtering until they age out of the window.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const SelfEvent& e) {
                                  return e.key_code == 0 && now - e.time >= kMatchWindow;
                                }),
                 entries_.end());
  return true;
}

std::vector<SelfEvent> SelfEventQueue::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace keyboard_mouse
