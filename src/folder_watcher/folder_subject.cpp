// FolderSubject: a dispatcher with a subject's face (subscribe, pipe, a
// context manager).
#include "folder_subject.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "../core/async_iterator.hpp"
#include "../watch/binding.hpp"
#include "../watch/subject_support.hpp"
#include "folder_dispatcher.hpp"

namespace folder_watcher {
namespace {

using host::Ref;

// FolderSubject ------------------------------------------------------------------

// What a subject and the subjects made by its pipe() share. The dispatcher
// is set at construction and never replaced, so reading it needs no lock.
struct SubjectShared {
  // Owned here alone; a subject and its pipe() copies reach it through one shared_ptr.
  Ref dispatcher;  // a FolderDispatcher
  // Set to true after any successful subscribe through a subject sharing this part; the shown code
  // never clears it.
  std::atomic<bool> subscribed{false};
};

// Each FolderSubject's native box. Copies made by pipe() duplicate only the pointer, and the
// dispatcher reference goes when the last copy dies.
struct SubjectState {
  std::shared_ptr<SubjectShared> shared;
};

PyType_Spec* subject_spec();
host::LazyType subject_lazy(subject_spec());

SubjectState& subject_of(PyObject* self) { return host::native<SubjectState>(self); }
PyObject* dispatcher_obj(PyObject* self) { return subject_of(self).shared->dispatcher.get(); }

// The type argument is ignored, so the result is always an exact FolderSubject. Tags are named
// "_tags" here, so error messages use that name.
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
  Ref handle = watch::subscribe_to_dispatcher(dispatcher_obj(self), on_next);
  if (!handle) return {};
  // Flagged only after the dispatcher returned a handle; a failed subscribe leaves the flag as it
  // was.
  subject_of(self).shared->subscribed.store(true);
  return handle;
}

// Starts from a new subject of self's type sharing the same dispatcher, then feeds each result to
// the next operator. pipe((f, g)) returns g(f(copy)). An empty tuple returns the copy, and any
// operator's failure returns its error.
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
    // Held across the call, so the operator survives even if the call drops the tuple's last
    // reference to it.
    Ref op = Ref::borrow(PyTuple_GET_ITEM(operators, i));
    Ref next = Ref::steal(PyObject_CallOneArg(op.get(), current.get()));
    if (!next) return {};
    current = std::move(next);
  }
  return current;
}

// The methods without a local definition go through Forwarding, which reaches the dispatcher via
// dispatcher_obj.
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

// Read-only views of the dispatcher's state; there are no setters.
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
  // Instances of a heap type hold a reference to their type, so the type is visited too.
  Py_VISIT(Py_TYPE(self));
  const std::shared_ptr<SubjectShared>& shared = subject_of(self).shared;
  // With one subject and two pipe() copies alive, use_count is 3 and none of them visits the
  // dispatcher. The reference is visited only by its sole holder.
  if (shared && shared.use_count() == 1) Py_VISIT(shared->dispatcher.get());
  return 0;
}

// Collected by GC, but only traversed, with no tp_clear; the GC dealloc destroys the shared
// pointer.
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
  // No Py_TPFLAGS_BASETYPE, so FolderSubject cannot be subclassed.
  static PyType_Spec type_spec = {"tidewire.FolderSubject", sizeof(host::Boxed<SubjectState>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, subject_slots};
  return &type_spec;
}

}  // namespace

PyTypeObject* folder_subject_type() { return subject_lazy.get(); }

Ref build_folder_subject(PyObject* paths, PyObject* backend, PyObject* change_types, PyObject* tags,
                         const char* tags_name, PyObject* interval, PyObject* auto_start) {
  // The dispatcher's four arguments are converted by the dispatcher's own
  // parser, so their checks and messages are the dispatcher's.
  Ref default_backend, default_interval;
  // The defaults live in local Refs so the borrowed pointers stay valid through parsing.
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
  // Positional order must match the dispatcher parser's: paths, backend, change_types, interval.
  // The null kwnames marks all four as positional.
  PyObject* const dispatcher_args[] = {paths ? paths : Py_None, backend,
                                       change_types ? change_types : Py_None, interval};
  watch::DispatcherArgs parsed;
  if (!watch::parse_dispatcher_fastargs("FolderSubject", dispatcher_args, 4, nullptr, parsed)) {
    return {};
  }
  // Tags are checked and then not kept: no record carries them.
  std::vector<std::string> unused_tags;
  // tags_name lets errors say "tags" or "_tags", whichever the caller used.
  if (tags && tags != Py_None && !host::to_string_list(tags, tags_name, unused_tags)) return {};
  bool start = true;
  // A missing auto_start leaves start true.
  if (auto_start && !host::to_bool(auto_start, "auto_start", start)) return {};

  PyTypeObject* type = folder_subject_type();
  if (!type) return {};
  Ref dispatcher = new_folder_dispatcher(std::move(parsed));
  if (!dispatcher) return {};
  auto shared = std::make_shared<SubjectShared>();
  shared->dispatcher = dispatcher;
  // The subject exists before any start attempt, so a failed start still returns it, stopped.
  Ref subject = host::make_boxed<SubjectState>(type, SubjectState{std::move(shared)});
  if (!subject) return {};
  if (start) {
    try {
      watch::start_dispatcher(dispatcher.get());
    } catch (const std::exception&) {
      // A subject that cannot start still exists, stopped.
    }
  }
  return subject;
}

}  // namespace folder_watcher
