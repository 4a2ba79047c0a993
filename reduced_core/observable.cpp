// PyObservable: the Python object that owns one Stream node, plus the two
// methods that run a stream (subscribe, collect).
#include <vector>

#include "../host/args.hpp"
#include "../host/errors.hpp"
#include "../host/types.hpp"
#include "stream.hpp"

namespace brooklet {

bool drop_unless_stop_request() {
  host::ensure_error_set();
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

namespace {

// Nesting depth of subscribe calls on this thread. From 3.12 on,
// Py_EnterRecursiveCall counts against a fixed C limit of thousands of levels
// rather than sys.getrecursionlimit(), and a nested subscribe takes more stack
// than an interpreter call, so the depth is held to the Python limit too.
thread_local int t_depth = 0;

// Balances Py_EnterRecursiveCall even when a C++ exception unwinds the call.
class RecursionScope {
 public:
  RecursionScope() : entered_(enter()) {}
  ~RecursionScope() {
    if (!entered_) return;
    --t_depth;
    Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  static bool enter() {
    if (t_depth >= Py_GetRecursionLimit()) {
      PyErr_SetString(PyExc_RecursionError,
                      "maximum recursion depth exceeded while subscribing a stream");
      return false;
    }
    if (Py_EnterRecursiveCall(" while subscribing a stream")) return false;
    ++t_depth;
    return true;
  }
  bool entered_;
};

}  // namespace

RecordPtr subscribe_nested(const Stream& stream, Sink sink) {
  RecursionScope scope;
  if (!scope.entered()) return nullptr;
  return stream.subscribe(sink);
}

namespace {

using host::Ref;

struct ObservableState {
  // Null only after the cycle collector cleared the object; such a stream
  // sends nothing.
  StreamPtr stream;
};

ObservableState& state_of(PyObject* self) { return host::native<ObservableState>(self); }

// Runs the stream with `sink`; null with the error set when it was stopped.
RecordPtr run(PyObject* self, Sink sink) {
  StreamPtr stream = state_of(self).stream;  // kept alive for the whole run
  if (!stream) return std::make_shared<SubscriptionRecord>();
  RecordPtr record = stream->subscribe(sink);
  if (!record) host::ensure_error_set();
  return record;
}

Ref observable_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("on_next")});
  PyObject* on_next = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next)) return {};
  // The callable's return value is discarded; its exception is the sink's
  // failure, which the source drops.
  auto call = [on_next](PyObject* value) {
    PyObject* result =
        host::park_if_shut_out([&] { return PyObject_CallOneArg(on_next, value); });
    if (!result) return false;
    Py_DECREF(result);
    return true;
  };
  RecordPtr record = run(self, Sink::to(call));
  if (!record) return {};
  return make_subscription(std::move(record));
}

Ref observable_collect(PyObject* self) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  // Appending only fails when memory runs out. The sink still reports
  // success (a collector never rejects a value), but the failure is kept and
  // raised at the end rather than returning a silently shortened list.
  Ref append_error;
  auto append = [&](PyObject* value) {
    if (PyList_Append(list.get(), value) < 0) {
      Ref error = host::fetch_exception();
      if (!append_error) append_error = std::move(error);
    }
    return true;
  };
  RecordPtr record = run(self, Sink::to(append));
  if (!record) return {};
  if (append_error) {
    host::restore_exception(std::move(append_error));
    return {};
  }
  return list;
}

PyMethodDef run_methods[] = {
    {"subscribe", host::cfunc(host::fastcall<observable_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, on_next)\n--\n\n"
     "Runs the stream now, calling on_next(x) for each value; returns a PySubscription."},
    {"collect", host::cfunc(host::noargs<observable_collect>), METH_NOARGS,
     "collect($self)\n--\n\nRuns the stream now and returns the values it sent, as a list."},
    {nullptr, nullptr, 0, nullptr},
};

std::vector<PyMethodDef> merged_methods() {
  std::vector<PyMethodDef> all;
  for (PyMethodDef* table : {source_methods, operator_methods, run_methods}) {
    for (PyMethodDef* m = table; m->ml_name; ++m) all.push_back(*m);
  }
  all.push_back({nullptr, nullptr, 0, nullptr});
  return all;
}

// The method table must outlive the type, which lives for the process.
std::vector<PyMethodDef>& observable_methods() {
  static std::vector<PyMethodDef> methods = merged_methods();
  return methods;
}

int observable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const StreamPtr& stream = state_of(self).stream;
  return stream ? stream->traverse(visit, arg) : 0;
}

int observable_clear(PyObject* self) {
  // Moved out first: dropping the node releases Python references, whose
  // finalizers must find this object already cleared.
  StreamPtr dropped = std::move(state_of(self).stream);
  state_of(self).stream = nullptr;
  return 0;
}

void observable_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // A chain of a million operators is a million nested deallocations; the
  // trashcan turns that recursion into a loop.
  Py_TRASHCAN_BEGIN(self, observable_dealloc)
  PyTypeObject* type = Py_TYPE(self);
  state_of(self).~ObservableState();
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyType_Slot observable_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(observable_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(observable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(observable_clear)},
    {Py_tp_doc,
     const_cast<char*>("A synchronous stream of values, run by subscribe() or collect().")},
    {Py_tp_methods, nullptr},  // filled in before the type is built
    {0, nullptr},
};

PyType_Spec observable_spec = {
    "brooklet.PyObservable",
    sizeof(host::Boxed<ObservableState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    observable_slots,
};

host::LazyType& observable_lazy_type() {
  static host::LazyType lazy = [] {
    for (PyType_Slot* slot = observable_slots; slot->slot; ++slot) {
      if (slot->slot == Py_tp_methods) slot->pfunc = observable_methods().data();
    }
    return host::LazyType(&observable_spec);
  }();
  return lazy;
}

}  // namespace

PyTypeObject* observable_type() { return observable_lazy_type().get(); }

Ref make_observable(StreamPtr stream) {
  return host::make_boxed<ObservableState>(observable_type(), ObservableState{std::move(stream)});
}

StreamPtr stream_of(PyObject* obj) { return state_of(obj).stream; }

}  // namespace brooklet
