/*
 * A Python type, ClipSubject, that opens its own clipboard dispatcher when constructed and
 * presents it as a subject. on_next, on_completed and subscribe go to the dispatcher's subject,
 * while set_clipboard and set_text write through the dispatcher itself. The counters and the
 * backend name are read from the dispatcher as attributes. A started flag, kept beside the
 * dispatcher, is set by construction or start() and cleared by stop(). is_running needs both that
 * flag and the dispatcher's own running state. The context-manager methods neither start nor stop
 * anything.
 */
#include "subject.hpp"

#include <atomic>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "../core/async_iterator.hpp"
#include "../core/subject.hpp"
#include "dispatcher.hpp"
#include "clip_data.hpp"

namespace clipboard {
namespace {

using host::Ref;

// Per-object state boxed inside the Python object. The dispatcher reference is fixed for the
// object's lifetime. started is only read and written with plain load/store.
struct ClipSubjectState {
  ClipSubjectState(Ref dispatcher_, bool auto_start_)
      : dispatcher(std::move(dispatcher_)), auto_start(auto_start_) {}
  const Ref dispatcher;  // a ClipboardDispatcher
  std::atomic<bool> started{false};
  const bool auto_start;
};

// self must be a ClipSubject; host::native hands back the state stored in its box.
ClipSubjectState& state_of(PyObject* self) { return host::native<ClipSubjectState>(self); }
// Returns a borrowed pointer, which is why get_subject wraps it with Ref::borrow rather than
// steal.
PyObject* subject_of(PyObject* self) { return dispatcher_subject(state_of(self).dispatcher.get()); }

// Passes the nine optional arguments to open_dispatcher in its own field order, which differs from
// the signature: on_change_data comes before auto_start. A missing argument stays nullptr.
Ref clip_subject_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "ClipSubject", {host::optional("interval"), host::optional("backend"),
                      host::optional("change_types"), host::optional("tags"),
                      host::optional("filter_self"), host::optional("self_filter"),
                      host::optional("self_source"), host::optional("auto_start"),
                      host::optional("on_change_data")});
  PyObject *interval = nullptr, *backend = nullptr, *change_types = nullptr, *tags = nullptr,
           *filter_self = nullptr, *self_filter = nullptr, *self_source = nullptr,
           *auto_start_obj = nullptr, *on_change_data = nullptr;
  if (!sig.parse_tuple(args, kwargs, interval, backend, change_types, tags, filter_self,
                       self_filter, self_source, auto_start_obj, on_change_data)) {
    return {};
  }
  // Starts true and is read again after open_dispatcher, which receives it together with the raw
  // auto_start object.
  bool auto_start = true;
  Ref dispatcher = open_dispatcher({interval, backend, change_types, tags, filter_self,
                                    self_filter, self_source, on_change_data, auto_start_obj},
                                   auto_start);
  // On failure open_dispatcher's error is left set and no object is built.
  if (!dispatcher) return {};
  // make_boxed returns null on failure, and the dispatcher reference is then released with the
  // local Ref.
  Ref self = host::make_boxed<ClipSubjectState>(type, dispatcher, auto_start);
  // started is set only once the box exists and auto_start is still true. A later start() then
  // returns at once while the dispatcher runs.
  if (self && auto_start) state_of(self.get()).started.store(true);
  return self;
}

Ref get_dispatcher(PyObject* self) { return state_of(self).dispatcher; }
Ref get_subject(PyObject* self) { return Ref::borrow(subject_of(self)); }
// A dispatcher that stopped itself (its display went away) is not running.
Ref get_is_running(PyObject* self) {
  ClipSubjectState& s = state_of(self);
  return Ref::boolean(s.started.load() && dispatcher_running(s.dispatcher.get()));
}

// The counters and the backend name are the dispatcher's own attributes.
template <const char* Name>
Ref forward_attribute(PyObject* self) {
  // The dispatcher's attribute is returned as a new reference. A failed lookup returns null with
  // the attribute error set.
  return Ref::steal(PyObject_GetAttrString(state_of(self).dispatcher.get(), Name));
}
// Named constexpr arrays rather than string literals, so each can be used as a template argument
// of forward_attribute.
constexpr char kBackendName[] = "backend_name";
constexpr char kDispatchCount[] = "dispatch_count";
constexpr char kSelfFilteredCount[] = "self_filtered_count";

// Does nothing only when both the flag and the dispatcher say it is running. A dispatcher that
// stopped itself while the flag stayed true is started again. The flag is set only after
// start_dispatcher succeeds.
Ref py_start(PyObject* self) {
  ClipSubjectState& s = state_of(self);
  if (s.started.load() && dispatcher_running(s.dispatcher.get())) return Ref::none();
  if (!start_dispatcher(s.dispatcher.get())) return {};
  s.started.store(true);
  return Ref::none();
}

Ref py_stop(PyObject* self) {
  ClipSubjectState& s = state_of(self);
  // Cleared before the dispatcher is stopped, so is_running reads false from this point on.
  // stop_dispatcher's result is not checked.
  s.started.store(false);
  stop_dispatcher(s.dispatcher.get());
  return Ref::none();
}

Ref py_on_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("on_next", {host::required("value")});
  PyObject* value = nullptr;
  if (!sig.parse(args, nargs, kwnames, value)) return {};
  // Hands the value straight to the dispatcher's subject; nothing is written to the clipboard.
  core::subject_on_next(subject_of(self), value);
  return Ref::none();
}

Ref py_on_completed(PyObject* self) {
  core::subject_on_completed(subject_of(self));
  return Ref::none();
}

Ref py_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("observer")});
  PyObject* observer = nullptr;
  if (!sig.parse(args, nargs, kwnames, observer)) return {};
  // Returns whatever subject_subscribe gives, including null with its error set.
  return core::subject_subscribe(subject_of(self), observer);
}

Ref py_set_clipboard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All argument parsing and checking happen in set_clipboard_call.
  return set_clipboard_call(state_of(self).dispatcher.get(), args, nargs, kwnames);
}

Ref py_set_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "set_text", {host::required("text"), host::keyword_only("source"),
                   host::keyword_only("tags"), host::keyword_only("metadata")});
  PyObject *text = nullptr, *source = nullptr, *tags = nullptr, *metadata = nullptr;
  if (!sig.parse(args, nargs, kwnames, text, source, tags, metadata)) return {};
  // Only str is accepted, so bytes or other objects raise a conversion error instead of being
  // stringified.
  if (!PyUnicode_Check(text)) {
    host::cannot_convert("text", text, "PyString");
    return {};
  }
  Ref kind = make_change_type(kText);
  if (!kind) return {};
  // files is passed as null and the kind is always TEXT; source, tags and metadata are passed on
  // unparsed, nullptr when absent.
  return set_clipboard(state_of(self).dispatcher.get(), text, nullptr, kind.get(), source, tags,
                       metadata);
}

// Returns a new reference to self, so `with ClipSubject() as s` binds the subject itself.
Ref py_enter(PyObject* self) { return Ref::borrow(self); }

Ref py_exit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "__exit__", {host::required("_exc_type"), host::required("_exc_val"),
                   host::required("_exc_tb")});
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The three arguments are parsed only to check the call's arity.
  if (!sig.parse(args, nargs, kwnames, type, value, tb)) return {};
  // False lets any exception from the with-body propagate; the dispatcher keeps running.
  return Ref::boolean(false);
}

int clip_subject_traverse(PyObject* self, visitproc visit, void* arg) {
  // The heap type is visited as well, because each instance holds a reference to it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(state_of(self).dispatcher.get());
  return 0;
}

void clip_subject_dealloc(PyObject* self) {
  // Untracked before the state is destroyed, so the collector cannot traverse a half-torn-down
  // object.
  PyObject_GC_UnTrack(self);
  host::boxed_dealloc<ClipSubjectState>(self);
}

PyMethodDef clip_subject_methods[] = {
    {"start", host::cfunc(host::noargs<py_start>), METH_NOARGS,
     "start($self)\n--\n\nStarts the dispatcher unless already started."},
    {"stop", host::cfunc(host::noargs<py_stop>), METH_NOARGS,
     "stop($self)\n--\n\nStops the dispatcher."},
    {"on_next", host::cfunc(host::fastcall<py_on_next>), METH_FASTCALL | METH_KEYWORDS,
     "on_next($self, value)\n--\n\nHands value to every subscriber."},
    {"on_completed", host::cfunc(host::noargs<py_on_completed>), METH_NOARGS,
     "on_completed($self)\n--\n\nRemoves every subscriber."},
    {"subscribe", host::cfunc(host::fastcall<py_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, observer)\n--\n\nSubscribes observer; returns the Subscription."},
    {"set_clipboard", host::cfunc(host::fastcall<py_set_clipboard>), METH_FASTCALL | METH_KEYWORDS,
     "set_clipboard($self, content=None, files=None, change_type=None, *, source=None, "
     "tags=None, metadata=None)\n--\n\nWrites through the dispatcher; returns the record."},
    {"set_text", host::cfunc(host::fastcall<py_set_text>), METH_FASTCALL | METH_KEYWORDS,
     "set_text($self, text, *, source=None, tags=None, metadata=None)\n--\n\n"
     "Writes text to the clipboard; returns the record."},
    {"__enter__", host::cfunc(host::noargs<py_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nReturns the subject; starts nothing."},
    {"__exit__", host::cfunc(host::fastcall<py_exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nStops nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef clip_subject_getset[] = {
    {"dispatcher", host::getter<get_dispatcher>, nullptr, "The ClipboardDispatcher.", nullptr},
    {"subject", host::getter<get_subject>, nullptr, "The dispatcher's PublishSubject.", nullptr},
    {"backend_name", host::getter<forward_attribute<kBackendName>>, nullptr,
     "The dispatcher's backend name.", nullptr},
    {"dispatch_count", host::getter<forward_attribute<kDispatchCount>>, nullptr,
     "The dispatcher's dispatch count.", nullptr},
    {"self_filtered_count", host::getter<forward_attribute<kSelfFilteredCount>>, nullptr,
     "The dispatcher's self-filtered count.", nullptr},
    {"is_running", host::getter<get_is_running>, nullptr, "True while started.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot clip_subject_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<clip_subject_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(clip_subject_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(clip_subject_traverse)},
    {Py_tp_methods, clip_subject_methods},
    {Py_am_aiter, reinterpret_cast<void*>(core::aiter_slot)},
    {Py_tp_getset, clip_subject_getset},
    {Py_tp_doc, const_cast<char*>(
         "ClipSubject(interval=0.2, backend=..., change_types=None, tags=None, filter_self=True, "
         "self_filter=None, self_source=None, auto_start=True, on_change_data=None)\n--\n\n"
         "A subject fed by its own clipboard dispatcher.")},
    {0, nullptr},
};

// The instance size is that of the boxed state. Py_TPFLAGS_HAVE_GC matches the traverse and the
// untrack in dealloc.
PyType_Spec clip_subject_spec = {"tidewire.ClipSubject", sizeof(host::Boxed<ClipSubjectState>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, clip_subject_slots};
// The type object is built from the spec when first requested through clip_subject_type().
host::LazyType clip_subject_lazy(&clip_subject_spec);

}  // namespace

PyTypeObject* clip_subject_type() { return clip_subject_lazy.get(); }

}  // namespace clipboard
