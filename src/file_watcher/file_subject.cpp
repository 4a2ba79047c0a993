// FileSubject: a FileDispatcher with a subject's face.
#include "file_subject.hpp"

#include <atomic>
#include <memory>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "../core/async_iterator.hpp"
#include "../watch/binding.hpp"
#include "../watch/subject_support.hpp"
#include "file_dispatcher.hpp"

namespace file_watcher {
namespace {

using host::Ref;

// FileSubject ---------------------------------------------------------------------

struct SubjectState {
  // Set once in subject_new; no code here replaces or clears it.
  Ref dispatcher;  // the FileDispatcher object
};

// Returns a borrowed pointer, which callers must not release.
PyObject* dispatcher_obj(PyObject* self) { return host::native<SubjectState>(self).dispatcher.get(); }

// The dispatcher is built and started before the subject object exists, so a new FileSubject is
// already running. An argument error returns before any dispatcher is made.
Ref subject_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  watch::DispatcherArgs parsed;
  if (!watch::parse_dispatcher_args("FileSubject", args, kwargs, parsed)) return {};
  Ref dispatcher = new_file_dispatcher(std::move(parsed));
  if (!dispatcher) return {};
  watch::start_dispatcher(dispatcher.get());
  return host::make_boxed<SubjectState>(type, SubjectState{std::move(dispatcher)});
}

using Forwarding = watch::SubjectForwarding<dispatcher_obj>;

// Subscription is delegated to the dispatcher, and its result is returned unchanged.
Ref subject_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("on_next")});
  PyObject* on_next = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next)) return {};
  return watch::subscribe_to_dispatcher(dispatcher_obj(self), on_next);
}

// Returns a new reference to the same dispatcher object, not a copy.
Ref subject_dispatcher(PyObject* self) { return Ref::borrow(dispatcher_obj(self)); }

// Every method except subscribe goes through SubjectForwarding, which looks up the dispatcher with
// dispatcher_obj on each call.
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
    {"__enter__", host::cfunc(host::noargs<Forwarding::enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nStarts the dispatcher (errors discarded) and returns the subject."},
    {"__exit__", host::cfunc(host::fastcall<Forwarding::exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _tb)\n--\n\nStops the dispatcher (errors discarded); "
     "returns False."},
    {nullptr, nullptr, 0, nullptr},
};

// Every getter except dispatcher reads its value from the dispatcher at the time of the call, so
// the values change as the dispatcher runs.
PyGetSetDef subject_getset[] = {
    {"dispatcher", host::getter<subject_dispatcher>, nullptr, "The FileDispatcher.", nullptr},
    {"backend_name", host::getter<Forwarding::backend_name>, nullptr, "The dispatcher's backend name.", nullptr},
    {"dispatch_count", host::getter<Forwarding::dispatch_count>, nullptr, "Records delivered.", nullptr},
    {"is_running", host::getter<Forwarding::is_running>, nullptr, "Whether the dispatcher runs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Reported so that a cycle through the dispatcher's subscribers is found;
// the dispatcher's own tp_clear breaks it, so the subject keeps its
// dispatcher (every method reaches through it) and has no tp_clear.
int subject_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type must visit their type so the type is not freed while instances
  // remain.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(dispatcher_obj(self));
  return 0;
}

// Py_am_aiter lets the subject be used with async for, through core::aiter_slot.
PyType_Slot subject_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<subject_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<SubjectState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(subject_traverse)},
    {Py_tp_methods, subject_methods},
    {Py_am_aiter, reinterpret_cast<void*>(core::aiter_slot)},
    {Py_tp_getset, subject_getset},
    {Py_tp_doc, const_cast<char*>(
                    "FileSubject(paths=None, backend=\"auto\", change_types=None, interval=0.5)\n--\n\n"
                    "A running FileDispatcher behind a subject's interface.")},
    {0, nullptr},
};
// The GC flag is what makes the collector call subject_traverse.
PyType_Spec subject_spec = {"tidewire.FileSubject", sizeof(host::Boxed<SubjectState>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, subject_slots};
host::LazyType subject_lazy(&subject_spec);

}  // namespace

PyTypeObject* file_subject_type() { return subject_lazy.get(); }

}  // namespace file_watcher
