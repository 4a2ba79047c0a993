// What KeyObserver and MouseObserver share: the slot of the last
// subscription, the cycle-collector support of observers made from one
// another, and the subscribe path through the six wrapper classes (which
// connect an observer to a subject and are not registered in the module).
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

#include "../../host/gil.hpp"
#include "../../host/ref.hpp"
#include "../../host/types.hpp"

namespace keyboard_mouse {

using host::Ref;

// The last subscription made by subscribe/attach. The mutex is held only to
// swap the reference; the old one is released after unlocking, since
// releasing it may run Python code.
struct SubscriptionSlot {
  host::Mutex mutex;
  Ref subscription;

  Ref take() {
    host::LockHoldingGil lock(mutex);
    return std::exchange(subscription, Ref());
  }
  void put(Ref value) {
    Ref old;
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

// The callbacks of an observer, none at all once the collector cleared them.
template <class Callbacks>
const Callbacks& callbacks_of(const std::shared_ptr<const Callbacks>& held) {
  static const Callbacks none{};
  return held ? *held : none;
}

template <class State>
Ref origin_of(PyObject* self) {
  const Ref& origin = host::native<State>(self).origin;
  return Ref::borrow(origin ? origin.get() : self);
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
  Ref origin = std::move(state.origin);
  state.callbacks = nullptr;
  return 0;
}


// A callback: absent (null or None) callbacks are skipped; results and
// exceptions are dropped.
void fire(const Ref& callback, PyObject* value);
Ref optional_callback(PyObject* obj);

// The wrapper classes of each observer: one hands records to the observer,
// the others hand an error to on_error and call on_completed.
struct ObserverWrappers {
  host::LazyType& each;
  host::LazyType& error;
  host::LazyType& completed;
};
extern const ObserverWrappers key_observer_wrappers;
extern const ObserverWrappers mouse_observer_wrappers;

// subscribe(subject), shared by both observers: `copy` is the new observer
// object handed to the subject inside the wrapper. A subscription already
// stored is replaced without being disposed.
Ref subscribe_with(PyObject* subject, Ref copy, const ObserverWrappers& wrappers,
                   const Ref& on_error, const Ref& on_completed, SubscriptionSlot& slot);

Ref parse_subject(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const char* function);
bool parse_exit(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Takes the stored subscription out and disposes it; an error of dispose()
// propagates, with the slot already empty.
bool dispose_slot(SubscriptionSlot& slot);

Ref observer_enter(PyObject* self);

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace keyboard_mouse
