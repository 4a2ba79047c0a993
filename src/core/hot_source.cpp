/*
 * Tracks, per thread, the innermost sink that hot sources report to, and keeps EndSignal's
 * listener list under its mutex. Each scope saves the previous sink and restores it when
 * destroyed, so scopes must end in reverse order.
 */
#include "hot_source.hpp"

namespace core {
namespace {

thread_local HotSubscriptionSink* current_sink = nullptr;

}  // namespace

uint64_t EndSignal::listen(Listener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t token = next_token_++;
  listeners_.emplace_back(token, std::move(listener));
  return token;
}

void EndSignal::forget(uint64_t token) {
  Listener dropped;  // destroyed after the mutex is let go
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->first == token) {
      dropped = std::move(it->second);
      listeners_.erase(it);
      break;
    }
  }
}

void EndSignal::fire() {
  std::vector<std::pair<uint64_t, Listener>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out, so each listener runs once, and one added while these run waits for the next
    // fire.
    taken.swap(listeners_);
  }
  for (auto& entry : taken) entry.second();
}

HotSubscriptionScope::HotSubscriptionScope(HotSubscriptionSink* sink) noexcept
    : previous_(current_sink) {
  current_sink = sink;
}

HotSubscriptionScope::~HotSubscriptionScope() { current_sink = previous_; }

HotSubscriptionSink* hot_subscription_sink() noexcept { return current_sink; }

}  // namespace core
