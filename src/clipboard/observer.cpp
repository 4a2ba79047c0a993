/*
 * Implements the Python type ClipObserver, which routes each record passed to it to a per-kind
 * callback and keeps the subscriptions it has made. A call reads the value's kind with route_kind,
 * copies the four callbacks under their mutex, and hands the kind's callback and on_any to
 * source_support::route once the mutex is released. subscribe stores each subscription it gets
 * back, and unsubscribe empties that store and disposes every entry. The state lives in a boxed
 * ClipObserverState, and the garbage collector reaches its references through traverse and clear,
 * so cycles through bound-method callbacks can be collected.
 */
#include "observer.hpp"

#include <mutex>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/gil.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "../source_support/observer_support.hpp"
#include "clip_data.hpp"

namespace clipboard {
namespace {

using host::Ref;

// Copied whole for each call, so one delivery sees one consistent set of callbacks even if they
// are swapped out meanwhile.
struct Callbacks {
  Ref on_text, on_files, on_image, on_any;
};

// Both mutexes are held only to copy or swap references, never while Python
// code runs (callbacks and dispose calls happen after unlocking), so a
// callback may call this observer again or give the interpreter lock away
// while another thread delivers to it.
struct ClipObserverState {
  source_support::SubscriptionList subscriptions;
  host::Mutex callbacks_mutex;
  Callbacks callbacks;
};

ClipObserverState& state_of(PyObject* self) { return host::native<ClipObserverState>(self); }

Ref clip_observer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "ClipObserver", {host::optional("on_text"), host::optional("on_files"),
                       host::optional("on_image"), host::optional("on_any")});
  PyObject *on_text = nullptr, *on_files = nullptr, *on_image = nullptr, *on_any = nullptr;
  if (!sig.parse_tuple(args, kwargs, on_text, on_files, on_image, on_any)) return {};
  Ref self = host::make_boxed<ClipObserverState>(type);
  if (!self) return {};
  using source_support::optional_callback;
  // No lock is taken here: the object was just made and no other thread can reach it yet.
  state_of(self.get()).callbacks =
      Callbacks{optional_callback(on_text), optional_callback(on_files),
                optional_callback(on_image), optional_callback(on_any)};
  return self;
}

// The kind a value routes by: its change_type's int(), else that object as
// an integer, else 0 (so anything without a kind counts as text).
int64_t route_kind(PyObject* value) {
  Ref change_type = Ref::steal(PyObject_GetAttrString(value, "change_type"));
  if (!change_type) {
    PyErr_Clear();
    return kText;
  }
  int64_t kind = kText;
  // __int__ is tried first for kind objects that convert to an integer. When it fails, the
  // change_type itself is tried as an integer; when that fails too, the value counts as text.
  Ref as_int = Ref::steal(PyObject_CallMethod(change_type.get(), "__int__", nullptr));
  if (!as_int) {
    PyErr_Clear();
    as_int = change_type;
  }
  if (!host::to_i64(as_int.get(), "change_type", kind)) {
    PyErr_Clear();
    kind = kText;
  }
  return kind;
}

PyObject* clip_observer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return host::guarded([&]() -> Ref {
    static const host::Signature sig("ClipObserver.__call__", {host::required("value")});
    PyObject* value = nullptr;
    if (!sig.parse_tuple(args, kwargs, value)) return {};
    int64_t kind = route_kind(value);
    Callbacks callbacks;
    {
      ClipObserverState& s = state_of(self);
      host::LockHoldingGil lock(s.callbacks_mutex);
      // The copy holds its own references, so a concurrent clear cannot free a callback while it
      // runs, and the callbacks run with no mutex held.
      callbacks = s.callbacks;
    }
    // A kind other than text, files or image gets a null callback, so only on_any is offered the
    // value. Example: kind 7 selects Ref() here.
    const Ref& own = kind == kText    ? callbacks.on_text
                     : kind == kFiles ? callbacks.on_files
                     : kind == kImage ? callbacks.on_image
                                      : Ref();
    source_support::route<source_support::CatchAll::last>(own, callbacks.on_any, value);
    return Ref::none();
  }).release();
}

Ref py_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("subject_or_observable")});
  PyObject* target = nullptr;
  if (!sig.parse(args, nargs, kwnames, target)) return {};
  Ref subscription;
  // A target with its own subscribe method is given the observer directly. Otherwise the fallback
  // below looks for a subject attribute.
  Ref method = Ref::steal(PyObject_GetAttrString(target, "subscribe"));
  if (method) {
    subscription = Ref::steal(PyObject_CallOneArg(method.get(), self));
  } else {
    PyErr_Clear();
    // A ClipboardDispatcher has no subscribe of its own: go through its subject.
    Ref subject = Ref::steal(PyObject_GetAttrString(target, "subject"));
    if (!subject) {
      PyErr_Clear();
      // Raises TypeError when the target has neither subscribe nor subject.
      return host::raise(PyExc_TypeError, "subject_or_observable 必须是有 subscribe 方法的对象");
    }
    subscription = Ref::steal(PyObject_CallMethod(subject.get(), "subscribe", "O", self));
  }
  if (!subscription) return {};
  // Only subscriptions that were made successfully are remembered for unsubscribe.
  state_of(self).subscriptions.add(subscription);
  return subscription;
}

Ref py_unsubscribe(PyObject* self) {
  // Subscriptions with no dispose attribute are skipped. A failing dispose has its exception
  // dropped, and the remaining subscriptions are still disposed, so unsubscribe always returns
  // None.
  for (const Ref& subscription : state_of(self).subscriptions.take_all()) {
    Ref dispose = Ref::steal(PyObject_GetAttrString(subscription.get(), "dispose"));
    if (!dispose) {
      PyErr_Clear();
      continue;
    }
    Ref result = Ref::steal(PyObject_CallNoArgs(dispose.get()));
    if (!result) host::drop_failure();
  }
  return Ref::none();
}

// An observer whose callback is a bound method of an object that keeps the
// observer is a cycle; the collector sees it through here.
int clip_observer_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  ClipObserverState& s = state_of(self);
  {
    // If another thread holds the mutex while it copies or swaps the callbacks, they are left
    // unvisited this pass instead of the collector waiting on that lock.
    std::unique_lock<host::Mutex> lock(s.callbacks_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      Py_VISIT(s.callbacks.on_text.get());
      Py_VISIT(s.callbacks.on_files.get());
      Py_VISIT(s.callbacks.on_image.get());
      Py_VISIT(s.callbacks.on_any.get());
    }
  }
  return s.subscriptions.visit(visit, arg);
}

int clip_observer_clear(PyObject* self) {
  ClipObserverState& s = state_of(self);
  Callbacks dropped;
  {
    host::LockHoldingGil lock(s.callbacks_mutex);
    // The callbacks leave the state under the lock, but their references are released only when
    // dropped goes out of scope, after the lock is gone. Releasing them can run Python code.
    std::swap(dropped, s.callbacks);
  }
  std::vector<Ref> subscriptions = s.subscriptions.take_all();
  return 0;  // the references go here, with no mutex held
}

PyMethodDef clip_observer_methods[] = {
    {"subscribe", host::cfunc(host::fastcall<py_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, subject_or_observable)\n--\n\n"
     "Subscribes this observer; returns and remembers the subscription."},
    {"unsubscribe", host::cfunc(host::noargs<py_unsubscribe>), METH_NOARGS,
     "unsubscribe($self)\n--\n\nDisposes every remembered subscription."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot clip_observer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<clip_observer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<ClipObserverState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(clip_observer_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clip_observer_clear)},
    {Py_tp_call, reinterpret_cast<void*>(clip_observer_call)},
    {Py_tp_methods, clip_observer_methods},
    {Py_tp_doc, const_cast<char*>(
         "ClipObserver(on_text=None, on_files=None, on_image=None, on_any=None)\n--\n\n"
         "Routes clipboard records to per-kind callbacks.")},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC is what makes the interpreter use the traverse and clear slots above. The
// instance size is that of the boxed state.
PyType_Spec clip_observer_spec = {"tidewire.ClipObserver", sizeof(host::Boxed<ClipObserverState>),
                                  0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                                  clip_observer_slots};
host::LazyType clip_observer_lazy(&clip_observer_spec);

}  // namespace

PyTypeObject* clip_observer_type() { return clip_observer_lazy.get(); }

}  // namespace clipboard
