// What KeyObserver and MouseObserver share beyond source_support's observer
// pieces: the subscribe path through the six wrapper classes (which connect
// an observer to a subject and are not registered in the module) and the
// disposal of the subscription slot.
#pragma once

#include <Python.h>

#include "../../host/ref.hpp"
#include "../../host/types.hpp"
#include "../source_support/observer_support.hpp"

namespace keyboard_mouse {

using host::Ref;

// Shared with the other sources' observers.
using source_support::callbacks_of;
using source_support::fire;
using source_support::observer_clear;
using source_support::observer_enter;
using source_support::observer_traverse;
using source_support::optional_callback;
using source_support::origin_of;
using source_support::SubscriptionSlot;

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

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace keyboard_mouse
