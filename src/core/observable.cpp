#include "observable.hpp"

#include <vector>

#include "../../host/args.hpp"
#include "../../host/errors.hpp"
#include "../../host/types.hpp"

namespace core {
namespace {

using host::Ref;

const ObservableState& state_of(PyObject* self) { return host::native<ObservableState>(self); }

Ref call_subscribe_fn(const SubscribeFn& fn, PyObject* observer) {
  Ref result = fn(observer);
  if (!result) host::ensure_error_set();
  return result;
}

Ref observable_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const host::Signature sig(
      "subscribe", {host::required("on_next"), host::optional("on_error"),
                    host::optional("on_completed")});
  PyObject *on_next = nullptr, *on_error = nullptr, *on_completed = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next, on_error, on_completed)) return {};
  // on_error and on_completed are accepted and never kept: the stream model
  // has no error or completion channel.
  return call_subscribe_fn(*state_of(self).subscribe, on_next);
}

Ref observable_run(PyObject* self) {
  SharedSubscribeFn fn = state_of(self).subscribe;
  // Running the chain with None as the observer performs all its side
  // effects; each delivery to None fails and is treated like any observer
  // failure by whoever delivered it.
  Ref ignored = (*fn)(Py_None);
  if (!ignored) discard_failure();
  return make_observable(fn);
}

Ref observable_from_subscribe_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const host::Signature sig("from_subscribe_fn", {host::required("fn_obj")});
  PyObject* fn_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, fn_obj)) return {};
  return make_observable(
      [fn = Ref::borrow(fn_obj)](PyObject* observer) -> Ref {
        Ref result = host::park_if_shut_out(
            [&] { return Ref::steal(PyObject_CallOneArg(fn.get(), observer)); });
        if (!result) {
          discard_failure();  // the subscriber gets a live handle and no error
          return make_subscription();
        }
        if (is_subscription(result.get())) return result;
        // A source's own handle (a watcher's subscription handle, say) is
        // not a Subscription. Wrap it, so that disposing a chain built on
        // this Observable still stops the source's delivery.
        Ref dispose = Ref::steal(PyObject_GetAttrString(result.get(), "dispose"));
        if (!dispose) discard_failure();
        if (dispose && PyCallable_Check(dispose.get())) {
          return make_subscription(nullptr, [handle = std::move(result)] {
            dispose_quietly(handle.get());
          });
        }
        return make_subscription();
      });
}

PyMethodDef base_methods[] = {
    {"subscribe", host::cfunc(host::fastcall<observable_subscribe>),
     METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, on_next, on_error=None, on_completed=None)\n--\n\n"
     "Subscribes a callable; returns what the source's subscription yields."},
    {"run", host::cfunc(host::noargs<observable_run>), METH_NOARGS,
     "run($self)\n--\n\nRuns the chain once without a subscriber and returns a new Observable."},
    {"from_subscribe_fn",
     host::cfunc(host::fastcall<observable_from_subscribe_fn>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_subscribe_fn(fn_obj)\n--\n\nAn Observable whose subscription calls fn_obj(observer)."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "Observable[T] in annotations."},
    {nullptr, nullptr, 0, nullptr},
};

std::vector<PyMethodDef> merged_methods() {
  std::vector<PyMethodDef> all;
  for (PyMethodDef* table :
       {base_methods, creation_methods, transform_methods, aggregate_methods, event_methods}) {
    for (PyMethodDef* m = table; m->ml_name; ++m) all.push_back(*m);
  }
  all.push_back({nullptr, nullptr, 0, nullptr});
  return all;
}

// The method table must outlive the type; the type lives for the process.
std::vector<PyMethodDef>& observable_methods() {
  static std::vector<PyMethodDef> methods = merged_methods();
  return methods;
}

PyType_Slot observable_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<ObservableState>)},
    {Py_tp_doc, const_cast<char*>("A stream of values delivered to subscribers by calls.")},
    {Py_tp_methods, nullptr},  // filled in before the type is built
    {0, nullptr},
};

PyType_Spec observable_spec = {
    "tidewire.Observable",
    sizeof(host::Boxed<ObservableState>),
    0,
    Py_TPFLAGS_DEFAULT,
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

Ref make_observable(SharedSubscribeFn fn, KnownValues known) {
  return host::make_boxed<ObservableState>(observable_type(),
                                           ObservableState{std::move(fn), std::move(known)});
}

namespace {

// Each operator's subscribe function holds its upstream's, so freeing the
// end of a chain frees the whole chain one nested destructor per operator:
// a long enough chain overflows the C stack. A subscribe function freed
// while another is being freed on this thread is queued instead and freed by
// the outermost one, in a loop.
struct FreeIteratively {
  void operator()(const SubscribeFn* fn) const noexcept {
    thread_local bool freeing = false;
    thread_local std::vector<const SubscribeFn*> queued;
    if (freeing) {
      try {
        queued.push_back(fn);
        return;
      } catch (...) {
        // No memory for the queue: free it here, nested.
      }
    }
    const bool outermost = !freeing;
    freeing = true;
    delete fn;
    if (!outermost) return;
    while (!queued.empty()) {
      const SubscribeFn* next = queued.back();
      queued.pop_back();
      delete next;
    }
    freeing = false;
  }
};

}  // namespace

Ref make_observable(SubscribeFn fn, KnownValues known) {
  SharedSubscribeFn shared(new SubscribeFn(std::move(fn)), FreeIteratively{});
  return make_observable(std::move(shared), std::move(known));
}

const ObservableState* as_observable(PyObject* obj) {
  PyTypeObject* type = observable_type();
  if (!type) {
    discard_failure();
    return nullptr;
  }
  if (!PyObject_TypeCheck(obj, type)) return nullptr;
  return &state_of(obj);
}

}  // namespace core
