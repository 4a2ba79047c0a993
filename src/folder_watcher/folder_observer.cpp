// FolderObserver and FolderObserverWrapper.
//
// Lock rules: every mutex here is taken with the interpreter lock held and
// never kept across a Python call or a reference drop (either may run
// arbitrary Python code, which may release the interpreter lock and let
// another thread ask for the same mutex). Whatever must be released or
// called is moved out first and handled after the mutex is let go.
#include "folder_observer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/gil.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "../source_support/observer_support.hpp"
#include "../watch/subject_support.hpp"
#include "folder_hooks.hpp"
#include "folder_record.hpp"

namespace folder_watcher {
namespace {

using host::Ref;

// FolderObserver ----------------------------------------------------------------------

using source_support::SubscriptionList;

// The hooks and subscriptions are shared by the observer that
// FolderObserver(...) built (the origin), the observers attach() returns and
// the wrappers handed to subjects. Each reference in them is one reference
// however many share it, so only the origin reports and clears them; the
// others hold and report the origin instead.
struct ObserverState {
  // Shared by the origin, every observer attach() returns and every wrapper, so a hook added or
  // removed through any one of them changes routing for all.
  std::shared_ptr<Hooks> hooks;
  // One flag for all sharers: set after any successful subscribe and cleared by unsubscribe() on
  // any of them.
  std::shared_ptr<std::atomic<bool>> subscribed;
  // One list for all sharers, so unsubscribe() on any of them disposes the subscriptions made
  // through every other.
  std::shared_ptr<SubscriptionList> subscriptions;
  Ref origin;  // null in the origin itself
};

// What a subject actually calls: it routes through the shared hooks and holds the origin, through
// which the hooks' references stay reported to the collector.
struct WrapperState {
  std::shared_ptr<Hooks> hooks;
  Ref origin;
};

// The specs are function-local statics defined below, so they already exist when the two lazy
// types are constructed from them as this file's globals are initialised.
PyType_Spec* observer_spec();
PyType_Spec* wrapper_spec();
host::LazyType observer_lazy(observer_spec());
host::LazyType wrapper_lazy(wrapper_spec());

ObserverState& observer_of(PyObject* self) { return host::native<ObserverState>(self); }

// The nine optional parameters are listed in the Callback enum's order, so given[i] lands in
// callbacks[i]; for example the eighth, on_any, is given[7], which is kOnAny.
Ref observer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "FolderObserver",
      {host::optional("on_created"), host::optional("on_deleted"), host::optional("on_renamed"),
       host::optional("on_moved_in"), host::optional("on_moved_out"), host::optional("on_attrib"),
       host::optional("on_content"), host::optional("on_any"), host::optional("on_error")});
  // Value-initialised to null, so a parameter that was not passed stays null.
  std::array<PyObject*, kCallbackCount> given{};
  if (!sig.parse_tuple(args, kwargs, given[0], given[1], given[2], given[3], given[4], given[5],
                       given[6], given[7], given[8])) {
    return {};
  }
  auto hooks = std::make_shared<Hooks>();
  for (size_t i = 0; i < kCallbackCount; ++i) {
    // None is treated as absent: the slot stays null and plan_for skips it.
    if (given[i] && given[i] != Py_None) hooks->callbacks[i] = Ref::borrow(given[i]);
  }
  // A fresh observer is its own origin: null origin, unsubscribed, with an empty subscription
  // list.
  return host::make_boxed<ObserverState>(
      type, ObserverState{std::move(hooks), std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<SubscriptionList>(), Ref()});
}

// Called directly, a record without a change_type attribute is routed as a content change rather
// than raising.
Ref observer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("FolderObserver.__call__", {host::required("fd")});
  PyObject* fd = nullptr;
  if (!sig.parse_tuple(args, kwargs, fd)) return {};
  if (!route(observer_of(self).hooks, fd, false)) return {};
  return Ref::none();
}

// Called by a subject, so a record missing change_type raises back into the subject
// (missing_raises is true).
Ref wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("FolderObserverWrapper.__call__", {host::required("fd")});
  PyObject* fd = nullptr;
  if (!sig.parse_tuple(args, kwargs, fd)) return {};
  if (!route(host::native<WrapperState>(self).hooks, fd, true)) return {};
  return Ref::none();
}

// The observer that owns `self`'s hooks.
Ref origin_of(PyObject* self) {
  const Ref& origin = observer_of(self).origin;
  return Ref::borrow(origin ? origin.get() : self);
}

// Each call builds a new wrapper. If the wrapper or observable.subscribe fails, the error
// propagates and neither the flag nor the list changes.
Ref subscribe_wrapper(PyObject* self, PyObject* observable) {
  ObserverState& state = observer_of(self);
  Ref wrapper =
      host::make_boxed<WrapperState>(wrapper_lazy.get(), WrapperState{state.hooks, origin_of(self)});
  if (!wrapper) return {};
  Ref result = Ref::steal(PyObject_CallMethod(observable, "subscribe", "O", wrapper.get()));
  if (!result) return {};
  state.subscribed->store(true);
  state.subscriptions->add(result);
  return result;
}

Ref observer_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("observable")});
  PyObject* observable = nullptr;
  if (!sig.parse(args, nargs, kwnames, observable)) return {};
  return subscribe_wrapper(self, observable);
}

Ref observer_attach(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("attach", {host::required("subject")});
  PyObject* subject = nullptr;
  if (!sig.parse(args, nargs, kwnames, subject)) return {};
  if (!subscribe_wrapper(self, subject)) return {};
  // Copying the state copies the three shared pointers and the origin reference; the origin is
  // then replaced by the true origin.
  ObserverState copy = observer_of(self);
  copy.origin = origin_of(self);
  return host::make_boxed<ObserverState>(Py_TYPE(self), std::move(copy));
}

// Disposes a snapshot so no list lock is held while dispose() runs Python code. It always returns
// None, and the flag is cleared even when some disposals failed.
Ref observer_unsubscribe(PyObject* self) {
  ObserverState& state = observer_of(self);
  std::vector<Ref> snapshot = state.subscriptions->snapshot();
  for (const Ref& subscription : snapshot) {
    Ref dispose = Ref::steal(PyObject_GetAttrString(subscription.get(), "dispose"));
    Ref done = dispose ? Ref::steal(PyObject_CallNoArgs(dispose.get())) : Ref();
    if (!done) PyErr_Clear();  // nothing to dispose, or it failed: skipped
  }
  state.subscribed->store(false);
  // Only what was disposed leaves the list: a subscription another thread
  // added meanwhile stays, so a later unsubscribe() still reaches it.
  state.subscriptions->remove(snapshot);
  return Ref::none();
}

Ref observer_is_subscribed(PyObject* self) { return Ref::boolean(observer_of(self).subscribed->load()); }

// Parses `method(change_type_or_name, hook)`; `hook` is held.
bool parse_hook_args(const host::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, uint32_t& kind, Ref& hook) {
  PyObject *which = nullptr, *hook_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, which, hook_obj)) return false;
  if (!parse_change_type_arg(which, kind)) return false;
  hook = Ref::borrow(hook_obj);
  return true;
}

// Appends without checking for duplicates, so a hook added twice for one kind is called twice per
// record.
Ref observer_add_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("add_hook",
                                   {host::required("change_type_or_name"), host::required("hook")});
  uint32_t kind = 0;
  Ref held;
  if (!parse_hook_args(sig, args, nargs, kwnames, kind, held)) return {};
  Hooks& hooks = *observer_of(self).hooks;
  host::LockHoldingGil lock(hooks.mutex);
  hooks.by_kind[kind].push_back(std::move(held));
  return Ref::none();
}

// Removes every entry that matches by hash or identity and returns True if any went. For example,
// obj.m added twice (two distinct bound methods) is removed entirely by a single remove_hook(kind,
// obj.m).
Ref observer_remove_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("remove_hook",
                                   {host::required("change_type_or_name"), host::required("hook")});
  uint32_t kind = 0;
  Ref held;
  if (!parse_hook_args(sig, args, nargs, kwnames, kind, held)) return {};
  Hooks& hooks = *observer_of(self).hooks;
  // The comparison calls __hash__ (Python code): it runs on a copy, with
  // the mutex released; the matches are then removed by identity.
  std::vector<Ref> candidates;
  {
    host::LockHoldingGil lock(hooks.mutex);
    auto it = hooks.by_kind.find(kind);
    if (it != hooks.by_kind.end()) candidates = it->second;
  }
  std::vector<PyObject*> matches;
  for (const Ref& candidate : candidates) {
    if (py_objs_equal(held.get(), candidate.get())) matches.push_back(candidate.get());
  }
  // Nothing matched in the copy, so the lock is not taken again.
  if (matches.empty()) return Ref::boolean(false);
  std::vector<Ref> removed;
  {
    // The list may have changed since the copy: entries added meanwhile that are not identical to
    // a match stay, and a match someone else removed first is simply not found, which can make the
    // result False.
    host::LockHoldingGil lock(hooks.mutex);
    auto it = hooks.by_kind.find(kind);
    if (it != hooks.by_kind.end()) {
      std::vector<Ref> kept;
      for (Ref& entry : it->second) {
        bool match = std::find(matches.begin(), matches.end(), entry.get()) != matches.end();
        (match ? removed : kept).push_back(std::move(entry));
      }
      it->second = std::move(kept);
      // An emptied kind is dropped so that plan_for finds no entry for it.
      if (it->second.empty()) hooks.by_kind.erase(it);
    }
  }
  return Ref::boolean(!removed.empty());
}

// The hooks are swapped into locals under the lock; those locals are destroyed only on return,
// after the lock is gone.
Ref observer_clear_hooks(PyObject* self) {
  Hooks& hooks = *observer_of(self).hooks;
  std::vector<Ref> global;
  std::unordered_map<uint32_t, std::vector<Ref>> by_kind;
  {
    host::LockHoldingGil lock(hooks.mutex);
    global.swap(hooks.global);
    by_kind.swap(hooks.by_kind);
  }
  return Ref::none();  // the hooks are released here, with no mutex held
}

// Exceptions raised in the with-block propagate, since False is returned after unsubscribing.
Ref observer_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!watch::parse_exit_args(args, nargs, kwnames)) return {};
  if (!observer_unsubscribe(self)) return {};
  return Ref::boolean(false);
}

PyMethodDef observer_methods[] = {
    {"subscribe", host::cfunc(host::fastcall<observer_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, observable)\n--\n\nSubscribes this observer's routing to observable and "
     "returns what its subscribe returned."},
    {"attach", host::cfunc(host::fastcall<observer_attach>), METH_FASTCALL | METH_KEYWORDS,
     "attach($self, subject)\n--\n\nSubscribes like subscribe and returns an observer sharing this "
     "one's hooks and subscriptions."},
    {"unsubscribe", host::cfunc(host::noargs<observer_unsubscribe>), METH_NOARGS,
     "unsubscribe($self)\n--\n\nDisposes every subscription this observer made."},
    {"add_hook", host::cfunc(host::fastcall<observer_add_hook>), METH_FASTCALL | METH_KEYWORDS,
     "add_hook($self, change_type_or_name, hook)\n--\n\nAlso calls hook for records of the kind, "
     "given by number or name."},
    {"remove_hook", host::cfunc(host::fastcall<observer_remove_hook>), METH_FASTCALL | METH_KEYWORDS,
     "remove_hook($self, change_type_or_name, hook)\n--\n\nRemoves hook from the kind; returns "
     "whether anything was removed."},
    {"clear_hooks", host::cfunc(host::noargs<observer_clear_hooks>), METH_NOARGS,
     "clear_hooks($self)\n--\n\nRemoves every hook; the constructor's callbacks stay."},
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

// The hook and subscription mutexes are never held across Python code nor
// while waiting for the interpreter lock, and every user of them holds that
// lock: the collector, which holds it too, always finds them free.
int observer_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const ObserverState& state = observer_of(self);
  if (state.origin) {
    Py_VISIT(state.origin.get());
    return 0;
  }
  if (state.hooks) {
    Hooks& hooks = *state.hooks;
    for (const Ref& callback : hooks.callbacks) Py_VISIT(callback.get());
    // A mutex held elsewhere is not waited for: the hook lists are just not reported on this pass.
    std::unique_lock<host::Mutex> lock(hooks.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      for (const Ref& hook : hooks.global) Py_VISIT(hook.get());
      for (const auto& [kind, list] : hooks.by_kind) {
        for (const Ref& hook : list) Py_VISIT(hook.get());
      }
    }
  }
  // The subscriptions report their own entries.
  if (state.subscriptions) return state.subscriptions->visit(visit, arg);
  return 0;
}

// Attached observers give up only their origin reference; only the origin empties the shared hooks
// and subscriptions.
int observer_clear(PyObject* self) {
  ObserverState& state = observer_of(self);
  // Everything is moved out first and released last, with no mutex held:
  // releasing may run code that calls this observer again.
  Ref origin = std::move(state.origin);
  std::array<Ref, kCallbackCount> callbacks;
  std::vector<Ref> global, entries;
  std::unordered_map<uint32_t, std::vector<Ref>> by_kind;
  if (!origin && state.hooks) {
    Hooks& hooks = *state.hooks;
    // Callbacks are swapped without the mutex: like every read of them, this runs with the
    // interpreter lock held.
    callbacks.swap(hooks.callbacks);
    // The lock ends with this block, before the locals holding the swapped references are
    // destroyed at return.
    host::LockHoldingGil lock(hooks.mutex);
    global.swap(hooks.global);
    by_kind.swap(hooks.by_kind);
  }
  if (!origin && state.subscriptions) entries = state.subscriptions->take_all();
  return 0;
}

// Only the origin is let go; the shared hooks stay with the other sharers.
int wrapper_clear(PyObject* self) {
  Ref origin = std::move(host::native<WrapperState>(self).origin);
  return 0;
}

// A callable type with GC support, because it holds Python references that can form cycles.
PyType_Slot observer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<observer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<ObserverState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(observer_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(observer_clear)},
    {Py_tp_call, reinterpret_cast<void*>(host::varargs<observer_call>)},
    {Py_tp_methods, observer_methods},
    {Py_tp_getset, observer_getset},
    {Py_tp_doc, const_cast<char*>(
                    "FolderObserver(on_created=None, on_deleted=None, on_renamed=None, "
                    "on_moved_in=None, on_moved_out=None, on_attrib=None, on_content=None, "
                    "on_any=None, on_error=None)\n--\n\n"
                    "Routes each FolderData to the callback and hooks of its kind.")},
    {0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<WrapperState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(watch::traverse_wrapper<WrapperState>)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_call, reinterpret_cast<void*>(host::varargs<wrapper_call>)},
    {Py_tp_doc, const_cast<char*>("Routes records to a FolderObserver's callbacks and hooks.")},
    {0, nullptr},
};

// The instance size is the box around ObserverState; Py_TPFLAGS_HAVE_GC matches the traverse and
// clear slots.
PyType_Spec* observer_spec() {
  static PyType_Spec type_spec = {"tidewire.FolderObserver", sizeof(host::Boxed<ObserverState>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, observer_slots};
  return &type_spec;
}

PyType_Spec* wrapper_spec() {
  static PyType_Spec type_spec = {"tidewire.FolderObserverWrapper", sizeof(host::Boxed<WrapperState>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, wrapper_slots};
  return &type_spec;
}

}  // namespace

// The type is created on first request and the same object is returned afterwards.
PyTypeObject* folder_observer_type() { return observer_lazy.get(); }
PyTypeObject* folder_observer_wrapper_type() { return wrapper_lazy.get(); }

}  // namespace folder_watcher
