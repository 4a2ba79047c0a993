// The stream model: Observable, VantorObserver and Subscription.
//
// An Observable is a shared native subscribe function. Subscribing calls it
// with an observer; values travel down as calls. Every function here expects
// the caller to hold the interpreter lock: Python entry points have it, and
// background threads take it through host::PythonEntry before feeding a chain.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "../../host/ref.hpp"
#include "../../host/types.hpp"

namespace core {

// Delivers one value downstream; false means a Python error is set.
using DeliverFn = std::function<bool(PyObject* value)>;
// Subscribes one observer; returns what the subscription yields (normally a
// Subscription), or a null Ref with the error set.
using SubscribeFn = std::function<host::Ref(PyObject* observer)>;
using SharedSubscribeFn = std::shared_ptr<const SubscribeFn>;
// Values an Observable is known to emit, in order, to every subscriber: a
// window onto an immutable snapshot. `take` and `skip` narrow the window
// instead of copying, so selecting m items of a long list costs O(m).
class KnownValues {
 public:
  using Items = std::shared_ptr<const std::vector<host::Ref>>;

  KnownValues() = default;
  KnownValues(std::nullptr_t) {}
  KnownValues(Items items) : items_(std::move(items)), end_(items_ ? items_->size() : 0) {}

  // False when nothing is known about the Observable.
  explicit operator bool() const { return items_ != nullptr; }
  size_t size() const { return end_ - begin_; }
  const host::Ref* begin() const { return items_->data() + begin_; }
  const host::Ref* end() const { return items_->data() + end_; }

  // The first `n` values (all of them when fewer are known).
  KnownValues first(uint64_t n) const {
    KnownValues part = *this;
    if (n < size()) part.end_ = begin_ + static_cast<size_t>(n);
    return part;
  }
  // Everything after the first `n` values.
  KnownValues after(uint64_t n) const {
    KnownValues part = *this;
    part.begin_ = n < size() ? begin_ + static_cast<size_t>(n) : end_;
    return part;
  }

 private:
  Items items_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct ObservableState {
  SharedSubscribeFn subscribe;
  KnownValues known;  // empty when nothing is known
};

// Observable -----------------------------------------------------------------
PyTypeObject* observable_type();
host::Ref make_observable(SubscribeFn fn, KnownValues known = nullptr);
host::Ref make_observable(SharedSubscribeFn fn, KnownValues known = nullptr);
// The native state of an Observable instance, or null when `obj` is not one.
const ObservableState* as_observable(PyObject* obj);

// Method tables of the operator families, merged into Observable's type.
// Each is terminated by a zeroed entry.
extern PyMethodDef creation_methods[];
extern PyMethodDef transform_methods[];
extern PyMethodDef aggregate_methods[];
extern PyMethodDef event_methods[];

// VantorObserver ---------------------------------------------------------------
PyTypeObject* vantor_observer_type();
host::Ref make_vantor_observer(DeliverFn fn);

namespace detail {
// Native state of a VantorObserver instance (the object is a host::Boxed of
// it). Visible here so that the per-value delivery below can be inlined.
struct VantorState {
  DeliverFn deliver;
  vectorcallfunc vectorcall;  // set per instance so Python calls skip tp_call
};
// The VantorObserver type once built, else null.
extern PyTypeObject* vantor_type;
bool deliver_by_call(PyObject* observer, PyObject* value);
bool deliver_failed();
}  // namespace detail

// Calls `observer` with `value`: our own observers get a direct native call,
// anything else a vectorcall. False means the delivery raised (error set).
inline bool deliver(PyObject* observer, PyObject* value) {
  if (Py_TYPE(observer) == detail::vantor_type) {
    auto* state = &reinterpret_cast<host::Boxed<detail::VantorState>*>(observer)->native;
    return state->deliver(value) || detail::deliver_failed();
  }
  return detail::deliver_by_call(observer, value);
}

// Drops the pending exception of a callback or observer whose failure the
// stream ignores. An interrupt is no such failure: Ctrl-C raises
// KeyboardInterrupt inside whatever Python code runs at that moment, usually
// a callback, and the user is asking the program to stop. On the main thread
// (the only one signals reach) it goes back to the signal machinery, so the
// source's loop raises it at its next check (see interrupted()).
inline void discard_failure() {
  bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
  PyErr_Clear();
  if (interrupt && host::on_main_thread()) PyErr_SetInterrupt();
}

// Same, for sources and subjects that ignore observer failures.
inline void deliver_ignoring_errors(PyObject* observer, PyObject* value) {
  if (!deliver(observer, value)) discard_failure();
}

// Source loops ask this every so often: true, with KeyboardInterrupt set,
// once an interrupt is pending. A loop that delivers natively never runs the
// interpreter's own check, so without this Ctrl-C could not end it.
inline bool interrupted(uint64_t i) {
  return (i & 0xff) == 0xff && PyErr_CheckSignals() < 0;
}

// Subscription -----------------------------------------------------------------
using DisposedFlag = std::shared_ptr<std::atomic<bool>>;
using DisposeAction = std::function<void()>;

PyTypeObject* subscription_type();
// A live handle; `disposed` defaults to a new flag. `on_dispose` runs at most
// once, on the first dispose(), with the interpreter lock held.
host::Ref make_subscription(DisposedFlag disposed = nullptr, DisposeAction on_dispose = nullptr);
bool is_subscription(PyObject* obj);

// Disposes whatever a subscribe call returned: calls its dispose() when it
// has one and discards any error. Used to stop the upstream of a chain.
void dispose_quietly(PyObject* handle);

}  // namespace core
