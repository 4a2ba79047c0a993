// brooklet's stream model: a reduced, purely synchronous reactive core.
//
// A PyObservable owns one Stream node. Subscribing calls the node with a Sink;
// every source here is synchronous, so all values have passed down the chain
// before that call returns. Operator nodes keep their upstream as the Python
// PyObservable object (not its node), so each Python object owns exactly the
// references it reports to the cycle collector, and a long chain is freed one
// Python object at a time.
//
// Everything here runs on the calling thread with the interpreter lock held:
// every way into a stream is a Python method call, and the module starts no
// threads.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "../host/gil.hpp"
#include "../host/ref.hpp"

namespace brooklet {

// A value sink: takes one value and reports success, or failure with the
// Python error set. Sinks are non-owning views of a callable that lives on the
// subscribing call's stack. That is sound because no source keeps a sink past
// its subscribe call (there are no asynchronous sources), and it keeps the
// per-value path to one indirect call per operator.
class Sink {
 public:
  template <class F>
  static Sink to(F& target) {
    return Sink(&target, [](void* t, PyObject* value) { return (*static_cast<F*>(t))(value); });
  }
  bool operator()(PyObject* value) const { return call_(target_, value); }

 private:
  Sink(void* target, bool (*call)(void*, PyObject*)) : target_(target), call_(call) {}
  void* target_;
  bool (*call_)(void*, PyObject*);
};

// A subscription record: an optional teardown action, run at most once. The
// record is disposed exactly when no action is pending, so a record made
// without one is disposed from birth.
class SubscriptionRecord {
 public:
  using Action = std::function<void()>;
  SubscriptionRecord() = default;
  explicit SubscriptionRecord(Action action) : action_(std::move(action)) {}

  // The action runs after the record's mutex is released: it may release
  // Python references, whose finalizers may dispose this very record again.
  void dispose();
  bool is_disposed() const;

 private:
  mutable host::Mutex mutex_;
  Action action_;
};
using RecordPtr = std::shared_ptr<SubscriptionRecord>;

// The native part of a PyObservable. `subscribe` returns the subscription
// record, or null with the Python error set: an internal failure, or an
// exception that stops the stream (see drop_unless_stop_request).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual RecordPtr subscribe(Sink sink) const = 0;
  // Visits the Python references this node owns (for the cycle collector).
  virtual int traverse(visitproc visit, void* arg) const = 0;
};
using StreamPtr = std::shared_ptr<const Stream>;

// After a delivery failed where failures are dropped (sources, subjects, the
// final send of reduce): an ordinary exception (an Exception subclass) is
// discarded and true is returned. KeyboardInterrupt, SystemExit and other
// BaseException-only exceptions are requests to stop, not failures of one
// value: they stay set, false is returned, and the caller stops and lets the
// exception reach Python, so Ctrl-C still ends a long stream.
bool drop_unless_stop_request();

// Sends one value where failures are dropped; false (error set) when the
// stream must stop.
inline bool send(const Sink& sink, PyObject* value) {
  return sink(value) || drop_unless_stop_request();
}

// Source loops call this every so often: a signal handler that raises (Ctrl-C)
// must be able to end a loop that runs no Python code of its own.
inline bool signals_ok(uint64_t i) {
  return (i & 0x3ff) != 0x3ff || PyErr_CheckSignals() == 0;
}

// Subscribes `stream` one level deeper in a chain. Chains recurse natively on
// subscribe and on every value, so their depth counts against the
// interpreter's recursion limit: a chain too deep raises RecursionError
// instead of overflowing the C stack.
RecordPtr subscribe_nested(const Stream& stream, Sink sink);

// PyObservable ---------------------------------------------------------------
PyTypeObject* observable_type();
host::Ref make_observable(StreamPtr stream);
// The node of a PyObservable (`obj` must be one); null once the cycle
// collector has cleared the object.
StreamPtr stream_of(PyObject* obj);

// Method tables merged into PyObservable, each ended by a zeroed entry.
extern PyMethodDef source_methods[];
extern PyMethodDef operator_methods[];

// PySubscription -------------------------------------------------------------
PyTypeObject* subscription_type();
host::Ref make_subscription(RecordPtr record);

// Subjects and schedulers ----------------------------------------------------
PyTypeObject* publish_subject_type();
PyTypeObject* behavior_subject_type();
PyTypeObject* replay_subject_type();
PyTypeObject* current_thread_scheduler_type();
PyTypeObject* immediate_scheduler_type();
PyTypeObject* async_scheduler_type();
PyTypeObject* thread_pool_scheduler_type();

}  // namespace brooklet
