// FolderSubject, FolderObserver and FolderObserverWrapper.
//
// Lock rules: every mutex here is taken with the interpreter lock held and
// never kept across a Python call or a reference drop (either may run
// arbitrary Python code, which may release the interpreter lock and let
// another thread ask for the same mutex). Whatever must be released or
// called is moved out first and handled after the mutex is let go.
#include "folder_subject.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/gil.hpp"
#include "../../host/convert.hpp"
#include "../../host/plain_convert.hpp"
#include "../../host/types.hpp"
#include "../core/async_iterator.hpp"
#include "../watch/binding.hpp"
#include "../watch/subject_support.hpp"
#include "folder_dispatcher.hpp"
#include "folder_record.hpp"

namespace folder_watcher {
namespace {

using host::Ref;

// FolderSubject ------------------------------------------------------------------

// What a subject and the subjects made by its pipe() share. The dispatcher
// is set at construction and never replaced, so reading it needs no lock.
struct SubjectShared {
  Ref dispatcher;  // a FolderDispatcher
  std::atomic<bool> subscribed{false};
};

struct SubjectState {
  std::shared_ptr<SubjectShared> shared;
};

PyType_Spec* subject_spec();
host::LazyType subject_lazy(subject_spec());

SubjectState& subject_of(PyObject* self) { return host::native<SubjectState>(self); }
PyObject* dispatcher_obj(PyObject* self) { return subject_of(self).shared->dispatcher.get(); }

Ref subject_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "FolderSubject", {host::optional("paths"), host::optional("backend"),
                        host::optional("change_types"), host::optional("_tags"),
                        host::optional("interval"), host::optional("auto_start")});
  PyObject *paths = nullptr, *backend = nullptr, *change_types = nullptr, *tags = nullptr,
           *interval = nullptr, *auto_start = nullptr;
  if (!sig.parse_tuple(args, kwargs, paths, backend, change_types, tags, interval, auto_start)) {
    return {};
  }
  return build_folder_subject(paths, backend, change_types, tags, "_tags", interval, auto_start);
}

using Forwarding = watch::SubjectForwarding<dispatcher_obj>;

Ref subject_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("on_next")});
  PyObject* on_next = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next)) return {};
  Ref handle = Ref::steal(PyObject_CallMethod(dispatcher_obj(self), "subscribe", "O", on_next));
  if (!handle) return {};
  subject_of(self).shared->subscribed.store(true);
  return handle;
}

Ref subject_pipe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("pipe", {host::required("operators")});
  PyObject* operators = nullptr;
  if (!sig.parse(args, nargs, kwnames, operators)) return {};
  if (!PyTuple_Check(operators)) {
    host::cannot_convert("operators", operators, "PyTuple");
    return {};
  }
  Ref current = host::make_boxed<SubjectState>(Py_TYPE(self), SubjectState{subject_of(self).shared});
  if (!current) return {};
  // Hold the tuple: an operator may drop the caller's last reference to it.
  Ref held = Ref::borrow(operators);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(operators); ++i) {
    Ref op = Ref::borrow(PyTuple_GET_ITEM(operators, i));
    Ref next = Ref::steal(PyObject_CallOneArg(op.get(), current.get()));
    if (!next) return {};
    current = std::move(next);
  }
  return current;
}

PyMethodDef subject_methods[] = {
    {"start", host::cfunc(host::noargs<Forwarding::start>), METH_NOARGS,
     "start($self)\n--\n\nStarts the dispatcher."},
    {"stop", host::cfunc(host::noargs<Forwarding::stop>), METH_NOARGS,
     "stop($self)\n--\n\nStops the dispatcher."},
    {"subscribe", host::cfunc(host::fastcall<subject_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, on_next)\n--\n\nSubscribes on_next to the dispatcher; returns its handle."},
    {"add_path", host::cfunc(host::fastcall<Forwarding::add_path>), METH_FASTCALL | METH_KEYWORDS,
     "add_path($self, path)\n--\n\nWatches one more path."},
    {"remove_path", host::cfunc(host::fastcall<Forwarding::remove_path>), METH_FASTCALL | METH_KEYWORDS,
     "remove_path($self, path)\n--\n\nStops watching a path."},
    {"pipe", host::cfunc(host::fastcall<subject_pipe>), METH_FASTCALL | METH_KEYWORDS,
     "pipe($self, operators)\n--\n\nApplies each callable of the tuple operators in turn, starting "
     "with this subject, and returns the last result."},
    {"__enter__", host::cfunc(host::noargs<Forwarding::enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nStarts the dispatcher (errors discarded) and returns the subject."},
    {"__exit__", host::cfunc(host::fastcall<Forwarding::exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _tb)\n--\n\nStops the dispatcher; returns False."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef subject_getset[] = {
    {"backend_name", host::getter<Forwarding::backend_name>, nullptr, "The dispatcher's backend name.", nullptr},
    {"dispatch_count", host::getter<Forwarding::dispatch_count>, nullptr, "Records delivered.", nullptr},
    {"error_count", host::getter<Forwarding::error_count>, nullptr, "Records that could not be built.", nullptr},
    {"is_running", host::getter<Forwarding::is_running>, nullptr, "Whether the dispatcher runs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Reported so that a cycle through the dispatcher's subscribers is found,
// by the one subject that holds the shared part alone (pipe() makes others;
// the dispatcher is one reference however many share it). The dispatcher's
// own tp_clear breaks the cycle, so the subject keeps its dispatcher (every
// method reaches through it) and has no tp_clear.
int subject_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const std::shared_ptr<SubjectShared>& shared = subject_of(self).shared;
  if (shared && shared.use_count() == 1) Py_VISIT(shared->dispatcher.get());
  return 0;
}

PyType_Slot subject_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<subject_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<SubjectState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(subject_traverse)},
    {Py_tp_methods, subject_methods},
    {Py_am_aiter, reinterpret_cast<void*>(core::aiter_slot)},
    {Py_tp_getset, subject_getset},
    {Py_tp_doc, const_cast<char*>(
                    "FolderSubject(paths=None, backend=\"auto\", change_types=None, _tags=None, "
                    "interval=0.5, auto_start=True)\n--\n\n"
                    "A FolderDispatcher behind a subject's interface.")},
    {0, nullptr},
};

PyType_Spec* subject_spec() {
  static PyType_Spec type_spec = {"tidewire.FolderSubject", sizeof(host::Boxed<SubjectState>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, subject_slots};
  return &type_spec;
}

// Hooks and routing ------------------------------------------------------------------

enum Callback : size_t {
  kOnCreated,
  kOnDeleted,
  kOnRenamed,
  kOnMovedIn,
  kOnMovedOut,
  kOnAttrib,
  kOnContent,
  kOnAny,
  kOnError,
  kCallbackCount,
};
static_assert(size_t{kOnCreated} == size_t{kCreated} && size_t{kOnContent} == size_t{kContent},
              "a kind's callback sits at the kind's number");

struct Hooks {
  host::Mutex mutex;
  // The constructor's callbacks: set once, changed only when the collector
  // clears the observer (with the interpreter lock held, like every read).
  std::array<Ref, kCallbackCount> callbacks;
  // Guarded by mutex.
  std::vector<Ref> global;
  std::unordered_map<uint32_t, std::vector<Ref>> by_kind;
};

// The calls one record makes: `calls[0, split)` run for every kind,
// `calls[split, end)` for the record's own kind.
struct CallPlan {
  std::vector<Ref> calls;
  Ref on_error;
};

CallPlan plan_for(Hooks& hooks, uint32_t kind) {
  CallPlan plan;
  const Ref& on_any = hooks.callbacks[kOnAny];
  const Ref* own = kind < kKindCount ? &hooks.callbacks[kind] : nullptr;
  host::LockHoldingGil lock(hooks.mutex);
  auto it = hooks.by_kind.find(kind);
  size_t n = (on_any ? 1 : 0) + hooks.global.size() + (own && *own ? 1 : 0) +
             (it != hooks.by_kind.end() ? it->second.size() : 0);
  plan.calls.reserve(n);
  if (on_any) plan.calls.push_back(on_any);
  for (const Ref& hook : hooks.global) plan.calls.push_back(hook);
  if (own && *own) plan.calls.push_back(*own);
  if (it != hooks.by_kind.end()) {
    for (const Ref& hook : it->second) plan.calls.push_back(hook);
  }
  plan.on_error = hooks.callbacks[kOnError];
  return plan;
}

// Calls every entry; a failure goes to on_error (whose own failure is
// dropped) or is dropped, and the remaining entries still run.
void run_plan(const CallPlan& plan, PyObject* fd) {
  for (const Ref& callback : plan.calls) {
    Ref result = host::park_if_shut_out(
        [&] { return Ref::steal(PyObject_CallOneArg(callback.get(), fd)); });
    if (result) continue;
    host::ensure_error_set();  // a call that failed without saying why
    Ref exc = host::fetch_exception();
    if (plan.on_error && exc) {
      Ref handled = Ref::steal(PyObject_CallOneArg(plan.on_error.get(), exc.get()));
      if (!handled) PyErr_Clear();
    }
  }
}

// The kind `fd` names. A record that names none is treated as a content
// change; the wrapper, which sources call, reports a missing attribute.
bool kind_of_record(PyObject* fd, bool missing_raises, uint32_t& kind) {
  if (is_folder_data(fd)) {
    kind = folder_record(fd).change_type;
    return true;
  }
  kind = kContent;
  Ref attr = Ref::steal(PyObject_GetAttrString(fd, "change_type"));
  if (!attr) {
    if (missing_raises) return false;
    PyErr_Clear();
    return true;
  }
  if (!host::plain_u32(attr.get(), kind)) {
    PyErr_Clear();
    kind = kContent;
  }
  return true;
}

bool route(const std::shared_ptr<Hooks>& hooks, PyObject* fd, bool missing_raises) {
  // Our own reference: a callback may drop the caller's.
  Ref held = Ref::borrow(fd);
  uint32_t kind;
  if (!kind_of_record(fd, missing_raises, kind)) return false;
  run_plan(plan_for(*hooks, kind), fd);
  return true;
}

// add_hook / remove_hook kinds: a number, or a name in any case.
bool parse_change_type_arg(PyObject* value, uint32_t& kind) {
  if (!PyUnicode_Check(value)) {
    if (host::to_u32(value, "change_type_or_name", kind)) return true;
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "change_type_or_name must be int or str");
    return false;
  }
  // str.upper of the built-in type: a subclass cannot change the matching.
  Ref upper = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "upper",
                                             "O", value));
  if (!upper) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(upper.get(), &size);
  if (!text) {
    PyErr_Clear();  // lone surrogates match nothing
    text = "";
    size = 0;
  }
  std::string_view name(text, static_cast<size_t>(size));
  for (uint32_t k = 0; k < kKindCount; ++k) {
    std::string_view plain = folder_kind_name(k);
    if (name == plain || (name.size() == plain.size() + 7 && name.substr(0, 7) == "FOLDER_" &&
                          name.substr(7) == plain) ||
        (name.size() == 1 && name[0] == static_cast<char>('0' + k))) {
      kind = k;
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "Unknown change_type: %U", value);
  return false;
}

// Hash-based sameness for remove_hook: two distinct callables whose
// __hash__() agree (two bound methods of one object and function) are the
// same hook. A failed or negative hash leaves identity as the only test.
bool py_objs_equal(PyObject* a, PyObject* b) {
  if (a == b) return true;
  auto hash_of = [](PyObject* obj, unsigned long long& out) {
    Ref h = Ref::steal(PyObject_CallMethod(obj, "__hash__", nullptr));
    if (!h || !PyLong_Check(h.get()) || host::is_negative(h.get())) {
      PyErr_Clear();
      return false;
    }
    out = PyLong_AsUnsignedLongLong(h.get());
    if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  };
  unsigned long long ha = 0, hb = 0;
  return hash_of(a, ha) && hash_of(b, hb) && ha == hb;
}

// FolderObserver ----------------------------------------------------------------------

struct SubscriptionList {
  host::Mutex mutex;
  std::vector<Ref> entries;  // guarded by mutex
};

// The hooks and subscriptions are shared by the observer that
// FolderObserver(...) built (the origin), the observers attach() returns and
// the wrappers handed to subjects. Each reference in them is one reference
// however many share it, so only the origin reports and clears them; the
// others hold and report the origin instead.
struct ObserverState {
  std::shared_ptr<Hooks> hooks;
  std::shared_ptr<std::atomic<bool>> subscribed;
  std::shared_ptr<SubscriptionList> subscriptions;
  Ref origin;  // null in the origin itself
};

struct WrapperState {
  std::shared_ptr<Hooks> hooks;
  Ref origin;
};

PyType_Spec* observer_spec();
PyType_Spec* wrapper_spec();
host::LazyType observer_lazy(observer_spec());
host::LazyType wrapper_lazy(wrapper_spec());

ObserverState& observer_of(PyObject* self) { return host::native<ObserverState>(self); }

Ref observer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "FolderObserver",
      {host::optional("on_created"), host::optional("on_deleted"), host::optional("on_renamed"),
       host::optional("on_moved_in"), host::optional("on_moved_out"), host::optional("on_attrib"),
       host::optional("on_content"), host::optional("on_any"), host::optional("on_error")});
  std::array<PyObject*, kCallbackCount> given{};
  if (!sig.parse_tuple(args, kwargs, given[0], given[1], given[2], given[3], given[4], given[5],
                       given[6], given[7], given[8])) {
    return {};
  }
  auto hooks = std::make_shared<Hooks>();
  for (size_t i = 0; i < kCallbackCount; ++i) {
    if (given[i] && given[i] != Py_None) hooks->callbacks[i] = Ref::borrow(given[i]);
  }
  return host::make_boxed<ObserverState>(
      type, ObserverState{std::move(hooks), std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<SubscriptionList>(), Ref()});
}

Ref observer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("FolderObserver.__call__", {host::required("fd")});
  PyObject* fd = nullptr;
  if (!sig.parse_tuple(args, kwargs, fd)) return {};
  if (!route(observer_of(self).hooks, fd, false)) return {};
  return Ref::none();
}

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

Ref subscribe_wrapper(PyObject* self, PyObject* observable) {
  ObserverState& state = observer_of(self);
  Ref wrapper =
      host::make_boxed<WrapperState>(wrapper_lazy.get(), WrapperState{state.hooks, origin_of(self)});
  if (!wrapper) return {};
  Ref result = Ref::steal(PyObject_CallMethod(observable, "subscribe", "O", wrapper.get()));
  if (!result) return {};
  state.subscribed->store(true);
  host::LockHoldingGil lock(state.subscriptions->mutex);
  state.subscriptions->entries.push_back(result);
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
  ObserverState copy = observer_of(self);
  copy.origin = origin_of(self);
  return host::make_boxed<ObserverState>(Py_TYPE(self), std::move(copy));
}

Ref observer_unsubscribe(PyObject* self) {
  ObserverState& state = observer_of(self);
  std::vector<Ref> snapshot;
  {
    host::LockHoldingGil lock(state.subscriptions->mutex);
    snapshot = state.subscriptions->entries;
  }
  for (const Ref& subscription : snapshot) {
    Ref dispose = Ref::steal(PyObject_GetAttrString(subscription.get(), "dispose"));
    Ref done = dispose ? Ref::steal(PyObject_CallNoArgs(dispose.get())) : Ref();
    if (!done) PyErr_Clear();  // nothing to dispose, or it failed: skipped
  }
  state.subscribed->store(false);
  // Only what was disposed leaves the list: a subscription another thread
  // added meanwhile stays, so a later unsubscribe() still reaches it.
  std::vector<Ref> released;
  {
    host::LockHoldingGil lock(state.subscriptions->mutex);
    auto& entries = state.subscriptions->entries;
    std::vector<Ref> kept;
    for (Ref& entry : entries) {
      bool disposed = false;
      for (const Ref& s : snapshot) {
        if (s.get() == entry.get()) {
          disposed = true;
          break;
        }
      }
      (disposed ? released : kept).push_back(std::move(entry));
    }
    entries = std::move(kept);
  }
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
  if (matches.empty()) return Ref::boolean(false);
  std::vector<Ref> removed;
  {
    host::LockHoldingGil lock(hooks.mutex);
    auto it = hooks.by_kind.find(kind);
    if (it != hooks.by_kind.end()) {
      std::vector<Ref> kept;
      for (Ref& entry : it->second) {
        bool match = std::find(matches.begin(), matches.end(), entry.get()) != matches.end();
        (match ? removed : kept).push_back(std::move(entry));
      }
      it->second = std::move(kept);
      if (it->second.empty()) hooks.by_kind.erase(it);
    }
  }
  return Ref::boolean(!removed.empty());
}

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

Ref observer_enter(PyObject* self) { return Ref::borrow(self); }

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
    {"__enter__", host::cfunc(host::noargs<observer_enter>), METH_NOARGS,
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
    std::unique_lock<host::Mutex> lock(hooks.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      for (const Ref& hook : hooks.global) Py_VISIT(hook.get());
      for (const auto& [kind, list] : hooks.by_kind) {
        for (const Ref& hook : list) Py_VISIT(hook.get());
      }
    }
  }
  if (state.subscriptions) {
    std::unique_lock<host::Mutex> lock(state.subscriptions->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      for (const Ref& entry : state.subscriptions->entries) Py_VISIT(entry.get());
    }
  }
  return 0;
}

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
    callbacks.swap(hooks.callbacks);
    host::LockHoldingGil lock(hooks.mutex);
    global.swap(hooks.global);
    by_kind.swap(hooks.by_kind);
  }
  if (!origin && state.subscriptions) {
    host::LockHoldingGil lock(state.subscriptions->mutex);
    entries.swap(state.subscriptions->entries);
  }
  return 0;
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(host::native<WrapperState>(self).origin.get());
  return 0;
}

int wrapper_clear(PyObject* self) {
  Ref origin = std::move(host::native<WrapperState>(self).origin);
  return 0;
}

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
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_call, reinterpret_cast<void*>(host::varargs<wrapper_call>)},
    {Py_tp_doc, const_cast<char*>("Routes records to a FolderObserver's callbacks and hooks.")},
    {0, nullptr},
};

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

PyTypeObject* folder_subject_type() { return subject_lazy.get(); }
PyTypeObject* folder_observer_type() { return observer_lazy.get(); }
PyTypeObject* folder_observer_wrapper_type() { return wrapper_lazy.get(); }

Ref build_folder_subject(PyObject* paths, PyObject* backend, PyObject* change_types, PyObject* tags,
                         const char* tags_name, PyObject* interval, PyObject* auto_start) {
  // The dispatcher's four arguments are converted by the dispatcher's own
  // parser, so their checks and messages are the dispatcher's.
  Ref default_backend, default_interval;
  if (!backend) {
    default_backend = host::from_string("auto");
    if (!default_backend) return {};
    backend = default_backend.get();
  }
  if (!interval) {
    default_interval = host::from_f64(0.5);
    if (!default_interval) return {};
    interval = default_interval.get();
  }
  PyObject* const dispatcher_args[] = {paths ? paths : Py_None, backend,
                                       change_types ? change_types : Py_None, interval};
  watch::DispatcherArgs parsed;
  if (!watch::parse_dispatcher_fastargs("FolderSubject", dispatcher_args, 4, nullptr, parsed)) {
    return {};
  }
  // Tags are checked and then not kept: no record carries them.
  std::vector<std::string> unused_tags;
  if (tags && tags != Py_None && !host::to_string_list(tags, tags_name, unused_tags)) return {};
  bool start = true;
  if (auto_start && !host::to_bool(auto_start, "auto_start", start)) return {};

  PyTypeObject* type = folder_subject_type();
  if (!type) return {};
  Ref dispatcher = new_folder_dispatcher(std::move(parsed));
  if (!dispatcher) return {};
  auto shared = std::make_shared<SubjectShared>();
  shared->dispatcher = dispatcher;
  Ref subject = host::make_boxed<SubjectState>(type, SubjectState{std::move(shared)});
  if (!subject) return {};
  if (start) {
    try {
      watch::dispatcher_of(dispatcher.get()).core->start();
    } catch (const std::exception&) {
      // A subject that cannot start still exists, stopped.
    }
  }
  return subject;
}

}  // namespace folder_watcher
