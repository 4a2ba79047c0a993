// What the sources' observers (FileObserver, FolderObserver, ClipObserver,
// KeyObserver, MouseObserver) share: calling a callback and letting its
// failure go, routing a record to its kind's callback and to the catch-all
// one, the places subscriptions are kept, and the cycle-collector support of
// observers made from one another.
//
// Lock rule for every mutex here: held with the interpreter lock only to copy
// or swap references, never across a Python call or a reference drop (either
// may run Python code that releases the interpreter lock and lets another
// thread ask for the same mutex). What must be released is moved out first.
#pragma once

#include <Python.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../../host/gil.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/ref.hpp"
#include "../../host/types.hpp"

namespace source_support {

// Null for an absent callback (not given or None).
inline host::Ref optional_callback(PyObject* obj) {
  return obj && obj != Py_None ? host::Ref::borrow(obj) : host::Ref();
}

// Calls a callback, if there is one, and drops its result or failure.
inline void fire(const host::Ref& callback, PyObject* value) {
  if (callback && callback.get() != Py_None) host::call_dropping_failure(callback.get(), value);
}

// __enter__ of every observer: the observer itself.
inline host::Ref observer_enter(PyObject* self) { return host::Ref::borrow(self); }

// Where the catch-all callback (on_any) runs relative to the kind's own.
enum class CatchAll { first, last };

// Hands `record` to the callback of its kind (null: none) and to the
// catch-all one. Our own references: a callback may drop the last other one.
template <CatchAll Order>
void route(host::Ref own, host::Ref on_any, PyObject* record) {
  if constexpr (Order == CatchAll::first) fire(on_any, record);
  fire(own, record);
  if constexpr (Order == CatchAll::last) fire(on_any, record);
}

// The last subscription made by subscribe/attach; a new one replaces it.
struct SubscriptionSlot {
  host::Mutex mutex;
  host::Ref subscription;

  host::Ref take() {
    host::LockHoldingGil lock(mutex);
    return std::exchange(subscription, host::Ref());
  }
  void put(host::Ref value) {
    host::Ref old;  // released after unlocking
    {
      host::LockHoldingGil lock(mutex);
      old = std::exchange(subscription, std::move(value));
    }
  }
  bool holds() {
    host::LockHoldingGil lock(mutex);
    return static_cast<bool>(subscription);
  }
};

// Every subscription made by subscribe/attach, in order.
struct SubscriptionList {
  host::Mutex mutex;
  std::vector<host::Ref> entries;  // guarded by mutex

  void add(host::Ref subscription) {
    host::LockHoldingGil lock(mutex);
    entries.push_back(std::move(subscription));
  }
  std::vector<host::Ref> take_all() {
    std::vector<host::Ref> taken;
    host::LockHoldingGil lock(mutex);
    taken.swap(entries);
    return taken;
  }
  std::vector<host::Ref> snapshot() {
    host::LockHoldingGil lock(mutex);
    return entries;
  }
  // Removes the entries of `done` (by identity); one added meanwhile stays.
  void remove(const std::vector<host::Ref>& done) {
    std::vector<host::Ref> released;  // released after unlocking
    host::LockHoldingGil lock(mutex);
    std::vector<host::Ref> kept;
    for (host::Ref& entry : entries) {
      bool found = std::any_of(done.begin(), done.end(),
                               [&](const host::Ref& d) { return d.get() == entry.get(); });
      (found ? released : kept).push_back(std::move(entry));
    }
    entries = std::move(kept);
  }
  // The collector holds the interpreter lock, so the mutex is free unless a
  // thread holds it between two of its own instructions: then skip.
  int visit(visitproc visit, void* arg) {
    std::unique_lock<host::Mutex> lock(mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      for (const host::Ref& entry : entries) Py_VISIT(entry.get());
    }
    return 0;
  }
};

// Observers made from one another (subscribe, attach) share one immutable
// set of callbacks. Each callback is one reference however many share it, so
// only the observer the constructor built (the origin) reports them to the
// collector and drops them when cleared; the others hold and report the
// origin. `State` has `std::shared_ptr<const Callbacks> callbacks` (null once
// cleared) and `host::Ref origin` (null in the origin), and
// `visit_callbacks(const Callbacks&, visitproc, void*)` is found by lookup.

// The callbacks of an observer, none at all once the collector cleared them.
template <class Callbacks>
const Callbacks& callbacks_of(const std::shared_ptr<const Callbacks>& held) {
  static const Callbacks none{};
  return held ? *held : none;
}

// The observer that owns `self`'s callbacks.
template <class State>
host::Ref origin_of(PyObject* self) {
  const host::Ref& origin = host::native<State>(self).origin;
  return host::Ref::borrow(origin ? origin.get() : self);
}

template <class State>
int observer_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const State& state = host::native<State>(self);
  if (state.origin) {
    Py_VISIT(state.origin.get());
    return 0;
  }
  return state.callbacks ? visit_callbacks(*state.callbacks, visit, arg) : 0;
}

template <class State>
int observer_clear(PyObject* self) {
  State& state = host::native<State>(self);
  // Moved out first: releasing them may run code that calls this observer.
  auto callbacks = std::move(state.callbacks);
  host::Ref origin = std::move(state.origin);
  state.callbacks = nullptr;
  return 0;
}

}  // namespace source_support
