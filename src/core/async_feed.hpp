// The feed behind an async iterator: the state a source's thread and the
// event loop's thread share.
//
// Sources deliver on their own threads with the interpreter lock held; an
// event loop consumes on its thread. The feed is a mutex-guarded queue of
// values the producer appends to and the consumer drains without ever waking
// anyone. A producer wakes the loop only when the consumer is parked on a
// future, with one call_soon_threadsafe per wake-up, and the loop thread
// resolves that future itself. Neither side ever waits for the other.
//
// Lock rules: every feed operation runs with the interpreter lock held (a
// source delivers with it, the loop consumes with it). The feed's mutex is
// held only to move values and references in or out: never across a Python
// call, never while a reference is released (a destructor may run Python
// code), so nobody ever waits for it.
//
// Lifetimes and the collector: the feed is shared by the observer the source
// holds (which only appends), the awaitable and the iterator (see
// async_iterator.cpp). Its Python references (queued values, the source's
// handle, the parked future, the loop and the waker) are visited by the
// awaitable alone, so each is counted once.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../../host/ref.hpp"
#include "hot_source.hpp"
#include "observable.hpp"

namespace core {

class AsyncFeed final : public HotSubscriptionSink, public std::enable_shared_from_this<AsyncFeed> {
 public:
  enum class Take { value, end, wait, busy };

  explicit AsyncFeed(uint64_t maxsize) : maxsize_(maxsize) {}

  // Producer side: any thread, interpreter lock held.
  void push(PyObject* value);
  void hot_subscription(const SharedEndSignal& ends, DisposeAction dispose) override;
  // The subscribe call returned `handle`: from now on the feed ends once
  // every hot source it reached has ended (at once when it reached none).
  void subscribed(host::Ref handle);

  // Consumer side: the loop's thread.
  Take take(host::Ref& value);
  // Parks the consumer on `future`; false when a value or the end arrived
  // while the future was being made (take again).
  bool park(host::Ref loop, host::Ref future, host::Ref waker);
  // The parked consumer is leaving (its task was cancelled or closed).
  void forget_waiter();

  // Disposes what the iteration subscribed and drops queued values; a
  // parked consumer is woken to find the end. Idempotent.
  void close();
  // close(), and drops the parked consumer's references too (collector).
  void clear();

  uint64_t dropped();
  int traverse(visitproc visit, void* arg);

 private:
  struct Wake {
    host::Ref loop;
    host::Ref waker;
    unsigned long loop_thread = 0;
  };

  bool ended_locked() const { return closed_ || (subscribed_ && open_hot_ == 0); }
  // Mutex held: whether the parked consumer needs a wake-up now; claims it.
  bool claim_wake_locked(Wake& wake);
  void send_wake(Wake wake);
  void hot_source_ended();

  std::mutex mutex_;
  const uint64_t maxsize_;
  std::deque<host::Ref> values_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
  bool subscribed_ = false;
  uint64_t open_hot_ = 0;  // hot sources reached and not ended
  host::Ref handle_;       // what the subscribe call returned
  std::vector<DisposeAction> disposers_;
  std::vector<std::pair<SharedEndSignal, uint64_t>> listening_;
  // The parked consumer: set by park(), taken by its next take().
  host::Ref loop_, future_, waker_;
  unsigned long loop_thread_ = 0;
  bool wake_sent_ = false;
};

// The future the consumer parks on, made on the running loop, with what a
// task needs to wait for it (the flag that Future.__await__ itself sets) and
// the waker a producer schedules on the loop to resolve it. False with the
// Python error set when any of them could not be made.
bool make_wait(host::Ref& loop, host::Ref& future, host::Ref& waker);

}  // namespace core
