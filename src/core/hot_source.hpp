// How a hot source tells an async iterator that it exists and when it ends.
//
// The stream model has no completion signal: a plain subscriber of a subject
// or a dispatcher is never told that the source stopped, and a synchronous
// source has finished when its subscribe call returns. An async iterator
// must know more: whether the subscription it just made reached a hot source
// (then the iteration goes on after subscribe returns) and when that source
// ends (then the iteration ends). Both travel out of band, so what existing
// subscribers receive stays exactly as it was:
//   - while an async iterator subscribes, it installs a HotSubscriptionScope
//     on its thread; a hot source's subscribe (core subjects, the watchers'
//     dispatchers, Observable.never) reports itself to the innermost scope,
//     with its EndSignal and a native way to remove the new registration.
//     Because the report happens wherever the subscription lands, a chain of
//     operators over a subject, a merge or a flat_map is covered too, and
//     the iterator can remove the registrations that a chain's own handle
//     would not reach;
//   - a hot source fires its EndSignal when it is stopped or completed.
//
// Everything here runs with the interpreter lock held. The signal's mutex is
// held only to change its listener list, never while a listener runs.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "observable.hpp"

namespace core {

class EndSignal {
 public:
  using Listener = std::function<void()>;

  // `listener` runs once, on the next fire(), with the interpreter lock held.
  // The token is for forget().
  uint64_t listen(Listener listener);
  void forget(uint64_t token);
  // The source ended: runs and drops every listener. The caller holds the
  // interpreter lock and no mutex of its own (listeners call Python).
  void fire();

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, Listener>> listeners_;
  uint64_t next_token_ = 1;
};

using SharedEndSignal = std::shared_ptr<EndSignal>;

// What an async iterator offers to the hot sources it reaches.
class HotSubscriptionSink {
 public:
  // `ends` null: a source that never ends. `dispose` (may be empty) removes
  // the registration just made; it runs with the interpreter lock held.
  virtual void hot_subscription(const SharedEndSignal& ends, DisposeAction dispose) = 0;

 protected:
  ~HotSubscriptionSink() = default;
};

// While alive, hot subscriptions made on this thread go to `sink`; scopes
// nest, the innermost wins.
class HotSubscriptionScope {
 public:
  explicit HotSubscriptionScope(HotSubscriptionSink* sink) noexcept;
  ~HotSubscriptionScope();
  HotSubscriptionScope(const HotSubscriptionScope&) = delete;
  HotSubscriptionScope& operator=(const HotSubscriptionScope&) = delete;

 private:
  HotSubscriptionSink* previous_;
};

// The sink a hot source on this thread reports to, or null (the usual case:
// nobody is asking, and the source does nothing extra).
HotSubscriptionSink* hot_subscription_sink() noexcept;

}  // namespace core
