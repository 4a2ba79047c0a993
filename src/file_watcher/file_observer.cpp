// FileObserver and FileObserverWrapper.
#include "file_observer.hpp"

#include <array>
#include <atomic>
#include <memory>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/plain_convert.hpp"
#include "../../host/types.hpp"
#include "../source_support/observer_support.hpp"
#include "../watch/subject_support.hpp"
#include "file_record.hpp"

namespace file_watcher {
namespace {

using host::Ref;

// Observer ---------------------------------------------------------------------------

constexpr const char* kCallbackNames[] = {"on_created",  "on_modified",  "on_deleted",
                                          "on_renamed",  "on_moved_in",  "on_moved_out",
                                          "on_access",   "on_attrib",    "on_any",
                                          "on_error"};
// Index of on_any in kCallbackNames. Slots 0 to 7 line up with the FileKind values, so a record's
// change_type indexes its own callback directly, and on_any sits just past them.
constexpr size_t kOnAny = 8;
// Must equal the length of kCallbackNames and the number of parameters in observer_new's
// signature; slot i holds the callback given for kCallbackNames[i].
constexpr size_t kCallbackCount = 10;

// Built once and never changed, so routing reads it without a lock; the
// callbacks are called with no lock of ours held.
struct Callbacks {
  // A slot stays an empty Ref when its callback was omitted or passed as None.
  std::array<Ref, kCallbackCount> slots;
};

// Shared between an observer and the ones made from it the way
// source_support/observer_support.hpp describes.
struct ObserverState {
  // The pointer is shared with every observer that attach makes from this one and with every
  // wrapper that subscribe makes, so they all route through the same slots.
  std::shared_ptr<const Callbacks> callbacks;  // null once cleared
  // Shared with the observers made by attach, so unsubscribe or __exit__ on any one of them clears
  // the flag for all of them.
  std::shared_ptr<std::atomic<bool>> subscribed;
  Ref origin;  // null in the origin itself
};

// What subscribe hands to the observable. It keeps its own hold on the observer's Callbacks plus
// the origin, so routing through it never goes through the observer object.
struct WrapperState {
  std::shared_ptr<const Callbacks> callbacks;  // null once cleared
  Ref origin;
};

// Reports each slot to the collector; Py_VISIT skips empty slots.
int visit_callbacks(const Callbacks& callbacks, visitproc visit, void* arg) {
  for (const Ref& callback : callbacks.slots) Py_VISIT(callback.get());
  return 0;
}

// The pointer is taken by value so the Callbacks stay alive while callbacks run, even if the
// collector clears the owning object in the meantime. A FileData gives its kind straight from the
// native record. Any other object must have a change_type attribute that converts to an unsigned
// 32-bit value; false means that lookup or conversion failed with a Python error set.
bool route(std::shared_ptr<const Callbacks> held, PyObject* fd) {
  if (!held) return true;  // cleared by the collector
  const Callbacks& callbacks = *held;
  uint32_t kind;
  if (is_file_data(fd)) {
    kind = file_record(fd).change_type;
  } else {
    Ref attr = Ref::steal(PyObject_GetAttrString(fd, "change_type"));
    if (!attr || !host::plain_u32(attr.get(), kind)) return false;
  }
  // Kinds 0 to 7 pick their own slot. A larger kind gets an empty Ref, so kind 9, for example,
  // does not reach on_error and only on_any can see the record.
  source_support::route<source_support::CatchAll::first>(
      kind < 8 ? callbacks.slots[kind] : Ref(), callbacks.slots[kOnAny], fd);
  return true;
}

PyType_Spec* observer_spec();
PyType_Spec* wrapper_spec();
// Both types are built from the static specs below; file_observer_type and
// file_observer_wrapper_type return them.
host::LazyType observer_lazy(observer_spec());
host::LazyType wrapper_lazy(wrapper_spec());

// Omitted and None arguments both leave their slot empty. The new observer starts unsubscribed and
// has no origin, because it is the origin.
Ref observer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "FileObserver",
      {host::optional("on_created"), host::optional("on_modified"), host::optional("on_deleted"),
       host::optional("on_renamed"), host::optional("on_moved_in"), host::optional("on_moved_out"),
       host::optional("on_access"), host::optional("on_attrib"), host::optional("on_any"),
       host::optional("on_error")});
  std::array<PyObject*, kCallbackCount> given{};
  if (!sig.parse_tuple(args, kwargs, given[0], given[1], given[2], given[3], given[4], given[5],
                       given[6], given[7], given[8], given[9])) {
    return {};
  }
  auto callbacks = std::make_shared<Callbacks>();
  for (size_t i = 0; i < kCallbackCount; ++i) {
    if (given[i] && given[i] != Py_None) callbacks->slots[i] = Ref::borrow(given[i]);
  }
  return host::make_boxed<ObserverState>(
      type, ObserverState{std::move(callbacks), std::make_shared<std::atomic<bool>>(false), Ref()});
}

ObserverState& observer_of(PyObject* self) { return host::native<ObserverState>(self); }

// Calling the observer routes one record directly, whether or not it is subscribed. A routing
// failure propagates as an exception; otherwise the call returns None.
Ref observer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("FileObserver.__call__", {host::required("fd")});
  PyObject* fd = nullptr;
  if (!sig.parse_tuple(args, kwargs, fd)) return {};
  if (!route(observer_of(self).callbacks, fd)) return {};
  return Ref::none();
}

Ref wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("FileObserverWrapper.__call__", {host::required("fd")});
  PyObject* fd = nullptr;
  if (!sig.parse_tuple(args, kwargs, fd)) return {};
  if (!route(host::native<WrapperState>(self).callbacks, fd)) return {};
  return Ref::none();
}

Ref origin_of(PyObject* self) { return source_support::origin_of<ObserverState>(self); }

// Subscribes a wrapper of this observer's callbacks to `observable`.
Ref subscribe_wrapper(PyObject* self, PyObject* observable) {
  // The wrapper carries origin_of(self), so wrappers made from an attached observer point at the
  // same origin. The flag is set only after observable.subscribe returns; if that call raises, the
  // flag keeps its old value and the error propagates.
  ObserverState& state = observer_of(self);
  Ref wrapper = host::make_boxed<WrapperState>(wrapper_lazy.get(),
                                               WrapperState{state.callbacks, origin_of(self)});
  if (!wrapper) return {};
  Ref result = Ref::steal(PyObject_CallMethod(observable, "subscribe", "O", wrapper.get()));
  if (!result) return {};
  state.subscribed->store(true);
  return result;
}

Ref observer_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("observable")});
  PyObject* observable = nullptr;
  if (!sig.parse(args, nargs, kwnames, observable)) return {};
  return subscribe_wrapper(self, observable);
}

// Any failure from subscribing is cleared. A new observer of the same type is returned either way,
// sharing the callbacks and the subscribed flag and pointing at this observer's origin.
Ref observer_attach(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("attach", {host::required("subject")});
  PyObject* subject = nullptr;
  if (!sig.parse(args, nargs, kwnames, subject)) return {};
  if (!subscribe_wrapper(self, subject)) PyErr_Clear();
  ObserverState& state = observer_of(self);
  return host::make_boxed<ObserverState>(
      Py_TYPE(self), ObserverState{state.callbacks, state.subscribed, origin_of(self)});
}

// Only the shared flag changes; a wrapper already given to an observable keeps routing records.
Ref observer_unsubscribe(PyObject* self) {
  observer_of(self).subscribed->store(false);
  return Ref::none();
}

Ref observer_is_subscribed(PyObject* self) { return Ref::boolean(observer_of(self).subscribed->load()); }

// Returning False lets an exception raised inside the with block propagate.
Ref observer_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!watch::parse_exit_args(args, nargs, kwnames)) return {};
  observer_of(self).subscribed->store(false);
  return Ref::boolean(false);
}

PyMethodDef observer_methods[] = {
    {"subscribe", host::cfunc(host::fastcall<observer_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, observable)\n--\n\nSubscribes this observer's routing to observable; returns "
     "what its subscribe returned."},
    {"attach", host::cfunc(host::fastcall<observer_attach>), METH_FASTCALL | METH_KEYWORDS,
     "attach($self, subject)\n--\n\nLike subscribe, ignoring result and errors; returns an observer "
     "sharing this one's callbacks."},
    {"unsubscribe", host::cfunc(host::noargs<observer_unsubscribe>), METH_NOARGS,
     "unsubscribe($self)\n--\n\nMarks the observer unsubscribed (handles stay active)."},
    {"__enter__", host::cfunc(host::noargs<source_support::observer_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nReturns the observer."},
    {"__exit__", host::cfunc(host::fastcall<observer_exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _tb)\n--\n\nUnsubscribes; returns False."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef observer_getset[] = {
    {"is_subscribed", host::getter<observer_is_subscribed>, nullptr, "The subscribed flag.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot observer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<observer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<ObserverState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(source_support::observer_traverse<ObserverState>)},
    {Py_tp_clear, reinterpret_cast<void*>(source_support::observer_clear<ObserverState>)},
    {Py_tp_call, reinterpret_cast<void*>(host::varargs<observer_call>)},
    {Py_tp_methods, observer_methods},
    {Py_tp_getset, observer_getset},
    {Py_tp_doc, const_cast<char*>(
                    "FileObserver(on_created=None, on_modified=None, on_deleted=None, on_renamed=None, "
                    "on_moved_in=None, on_moved_out=None, on_access=None, on_attrib=None, on_any=None, "
                    "on_error=None)\n--\n\nRoutes each FileData to the callback for its kind.")},
    {0, nullptr},
};

// There is no Python constructor; wrappers come only from subscribe_wrapper. Traversal uses
// watch::traverse_wrapper rather than the observer's traverse function.
PyType_Slot wrapper_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<WrapperState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(watch::traverse_wrapper<WrapperState>)},
    {Py_tp_clear, reinterpret_cast<void*>(source_support::observer_clear<WrapperState>)},
    {Py_tp_call, reinterpret_cast<void*>(host::varargs<wrapper_call>)},
    {Py_tp_doc, const_cast<char*>("Routes records to a FileObserver's callbacks.")},
    {0, nullptr},
};

// Static so the pointer handed to LazyType stays valid for the life of the process.
PyType_Spec* observer_spec() {
  static PyType_Spec type_spec = {"tidewire.FileObserver", sizeof(host::Boxed<ObserverState>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, observer_slots};
  return &type_spec;
}

PyType_Spec* wrapper_spec() {
  static PyType_Spec type_spec = {"tidewire.FileObserverWrapper", sizeof(host::Boxed<WrapperState>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, wrapper_slots};
  return &type_spec;
}

}  // namespace

PyTypeObject* file_observer_type() { return observer_lazy.get(); }
PyTypeObject* file_observer_wrapper_type() { return wrapper_lazy.get(); }

}  // namespace file_watcher
