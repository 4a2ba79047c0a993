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
#include <tuple>
#include <utility>
#include <vector>

#include "../../host/quiet_call.hpp"
#include "../../host/ref.hpp"
#include "../../host/types.hpp"

namespace core {

// Native closures the cycle collector can see into.
//
// A lambda's captures are invisible to the collector, so a closure keeps the
// Python references it uses (a callback, the downstream observer, the
// upstream Observable, per-subscription state) as *held* values instead: they
// are passed to the function as leading arguments on every call, and the
// Python object that owns the closure reports them in its tp_traverse and
// drops them, closure and all, in its tp_clear. The lambda itself captures
// only plain C++ data (and state shared by several closures, which no single
// owner may report).
//
// What a held value reports: a Ref, its object; a std::shared_ptr<T> whose T
// has `traverse(visit, arg)`, what that reports (state owned by this closure
// alone); anything else (counters, names), nothing.
namespace detail {
inline int visit_held(const host::Ref& ref, visitproc visit, void* arg) {
  Py_VISIT(ref.get());
  return 0;
}
template <class T>
int visit_held(const std::shared_ptr<T>& ptr, visitproc visit, void* arg) {
  if constexpr (requires(const T& t) { t.traverse(visit, arg); }) {
    return ptr ? ptr->traverse(visit, arg) : 0;
  } else {
    return 0;
  }
}
template <class T>
int visit_held(const T&, visitproc, void*) {
  return 0;
}
}  // namespace detail

template <class Sig>
class Closure;

template <class R, class... Args>
class Closure<R(Args...)> {
 public:
  Closure() = default;
  Closure(std::nullptr_t) {}
  // `fn(held&..., args...)`.
  template <class F, class... Held>
  explicit Closure(F fn, Held... held)
      : impl_(std::make_unique<Impl<F, Held...>>(std::move(fn), std::move(held)...)) {}

  // False once cleared (or when built empty): the caller must not call it.
  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(Args... args) const { return impl_->call(std::forward<Args>(args)...); }
  int traverse(visitproc visit, void* arg) const { return impl_ ? impl_->traverse(visit, arg) : 0; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
    virtual int traverse(visitproc visit, void* arg) const = 0;
  };
  template <class F, class... Held>
  struct Impl final : Base {
    Impl(F f, Held... h) : fn(std::move(f)), held(std::move(h)...) {}
    R call(Args... args) override {
      return std::apply([&](Held&... h) -> R { return fn(h..., std::forward<Args>(args)...); },
                        held);
    }
    int traverse(visitproc visit, void* arg) const override {
      return std::apply(
          [&](const Held&... h) {
            int result = 0;
            ((result = result ? result : detail::visit_held(h, visit, arg)), ...);
            return result;
          },
          held);
    }
    F fn;
    std::tuple<Held...> held;
  };
  std::unique_ptr<Base> impl_;
};

// Delivers one value downstream; false means a Python error is set.
using DeliverFn = Closure<bool(PyObject* value)>;
// Subscribes one observer; returns what the subscription yields (normally a
// Subscription), or a null Ref with the error set.
using SubscribeFn = Closure<host::Ref(PyObject* observer)>;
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

  // The snapshot is shared by the Observables that `take` and `skip` made
  // from it, and each item is one reference however many share it: only a
  // sole owner may report the items.
  int traverse(visitproc visit, void* arg) const {
    if (!items_ || items_.use_count() != 1) return 0;
    for (const host::Ref& item : *items_) Py_VISIT(item.get());
    return 0;
  }

 private:
  Items items_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// An Observable either has a subscribe function, or replays its known values
// (from_iter, and take/skip of a known list), or neither once the collector
// has cleared it: it then emits nothing.
struct ObservableState {
  SharedSubscribeFn subscribe;  // owned by this Observable alone
  KnownValues known;            // empty when nothing is known
};

// Observable -----------------------------------------------------------------
PyTypeObject* observable_type();
host::Ref make_observable(SubscribeFn fn);
// An Observable that emits exactly `known` to every subscriber.
host::Ref make_replaying_observable(KnownValues known);
// The native state of an Observable instance, or null when `obj` is not one.
const ObservableState* as_observable(PyObject* obj);
// Subscribes `observer` to `observable`, which must be an Observable; a null
// Ref with the error set when the subscription failed.
host::Ref subscribe_observable(PyObject* observable, PyObject* observer);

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
    if (!state->deliver) return true;  // cleared by the collector: nobody listens
    return state->deliver(value) || detail::deliver_failed();
  }
  return detail::deliver_by_call(observer, value);
}

// For sources, subjects and operators that ignore observer failures (with
// the one Ctrl-C rule of host::drop_failure: an interrupt on the main thread
// goes back to the signal machinery, see interrupted()).
inline void deliver_ignoring_errors(PyObject* observer, PyObject* value) {
  if (!deliver(observer, value)) host::drop_failure();
}

// Source loops ask this every so often: true, with KeyboardInterrupt set,
// once an interrupt is pending. A loop that delivers natively never runs the
// interpreter's own check, so without this Ctrl-C could not end it.
inline bool interrupted(uint64_t i) {
  return (i & 0xff) == 0xff && PyErr_CheckSignals() < 0;
}

// Subscription -----------------------------------------------------------------
using DisposedFlag = std::shared_ptr<std::atomic<bool>>;
using DisposeAction = Closure<void()>;

PyTypeObject* subscription_type();
// A live handle; `disposed` defaults to a new flag. `on_dispose` runs at most
// once, on the first dispose(), with the interpreter lock held.
host::Ref make_subscription(DisposedFlag disposed = nullptr, DisposeAction on_dispose = nullptr);
bool is_subscription(PyObject* obj);

// Disposes whatever a subscribe call returned: calls its dispose() when it
// has one and discards any error. Used to stop the upstream of a chain.
void dispose_quietly(PyObject* handle);

}  // namespace core
