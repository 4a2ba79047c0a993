#include "observable.hpp"

#include "async_iterator.hpp"

#include <vector>

#include "../../host/args.hpp"
#include "../../host/errors.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"

namespace core {
namespace {

using host::Ref;

ObservableState& state_of(PyObject* self) { return host::native<ObservableState>(self); }

Ref observable_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const host::Signature sig(
      "subscribe", {host::required("on_next"), host::optional("on_error"),
                    host::optional("on_completed")});
  PyObject *on_next = nullptr, *on_error = nullptr, *on_completed = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next, on_error, on_completed)) return {};
  // on_error and on_completed are accepted and never kept: the stream model
  // has no error or completion channel.
  return subscribe_observable(self, on_next);
}

Ref observable_run(PyObject* self) {
  // Running the chain with None as the observer performs all its side
  // effects; each delivery to None fails and is treated like any observer
  // failure by whoever delivered it.
  Ref ignored = subscribe_observable(self, Py_None);
  if (!ignored) host::drop_failure();
  return make_observable(SubscribeFn(
      [](Ref& source, PyObject* observer) { return subscribe_observable(source.get(), observer); },
      Ref::borrow(self)));
}

Ref observable_from_subscribe_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const host::Signature sig("from_subscribe_fn", {host::required("fn_obj")});
  PyObject* fn_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, fn_obj)) return {};
  return make_observable(SubscribeFn(
      [](Ref& fn, PyObject* observer) -> Ref {
        Ref result = host::park_if_shut_out(
            [&] { return Ref::steal(PyObject_CallOneArg(fn.get(), observer)); });
        if (!result) {
          host::drop_failure();  // the subscriber gets a live handle and no error
          return make_subscription();
        }
        if (is_subscription(result.get())) return result;
        // A source's own handle (a watcher's subscription handle, say) is
        // not a Subscription. Wrap it, so that disposing a chain built on
        // this Observable still stops the source's delivery.
        Ref dispose = Ref::steal(PyObject_GetAttrString(result.get(), "dispose"));
        if (!dispose) host::drop_failure();
        if (dispose && PyCallable_Check(dispose.get())) {
          return make_subscription(
              nullptr, DisposeAction([](Ref& handle) { dispose_quietly(handle.get()); },
                                     std::move(result)));
        }
        return make_subscription();
      },
      Ref::borrow(fn_obj)));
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

// The subscribe function is reported only while this Observable is its sole
// owner: a subscription in progress holds a second reference to it, so a
// closure that is running is never cleared under its own feet.
int observable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const ObservableState& state = state_of(self);
  if (state.subscribe && state.subscribe.use_count() == 1) {
    if (int result = state.subscribe->traverse(visit, arg)) return result;
  }
  return state.known.traverse(visit, arg);
}

int observable_clear(PyObject* self) {
  ObservableState& state = state_of(self);
  // Moved out first: the references they drop may run finalizers, which
  // must find this Observable already cleared.
  SharedSubscribeFn subscribe = std::move(state.subscribe);
  KnownValues known = std::move(state.known);
  state.subscribe = nullptr;
  state.known = nullptr;
  return 0;
}

PyType_Slot observable_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<ObservableState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(observable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(observable_clear)},
    {Py_tp_doc, const_cast<char*>("A stream of values delivered to subscribers by calls.")},
    {Py_tp_methods, nullptr},  // filled in before the type is built
    {Py_am_aiter, reinterpret_cast<void*>(aiter_slot)},
    {0, nullptr},
};

PyType_Spec observable_spec = {
    "tidewire.Observable",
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


namespace {

// Each operator's subscribe function holds its upstream Observable, so
// freeing the end of a chain frees the whole chain one nested destructor
// (the function's, then the upstream object's) per operator:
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

Ref make_observable(SubscribeFn fn) {
  SharedSubscribeFn shared(new SubscribeFn(std::move(fn)), FreeIteratively{});
  return host::make_boxed<ObservableState>(observable_type(),
                                           ObservableState{std::move(shared), nullptr});
}

Ref make_replaying_observable(KnownValues known) {
  return host::make_boxed<ObservableState>(observable_type(),
                                           ObservableState{nullptr, std::move(known)});
}

Ref subscribe_observable(PyObject* observable, PyObject* observer) {
  const ObservableState& state = state_of(observable);
  if (SharedSubscribeFn fn = state.subscribe) {
    Ref result = (*fn)(observer);
    if (!result) host::ensure_error_set();
    return result;
  }
  // Held for the loop: an observer may drop the last other reference.
  KnownValues values = state.known;
  if (values) {
    uint64_t i = 0;
    for (const Ref& item : values) {
      deliver_ignoring_errors(observer, item.get());
      if (interrupted(i++)) return {};
    }
  }
  return make_subscription();
}

const ObservableState* as_observable(PyObject* obj) {
  PyTypeObject* type = observable_type();
  if (!type) {
    host::drop_failure();
    return nullptr;
  }
  if (!PyObject_TypeCheck(obj, type)) return nullptr;
  return &state_of(obj);
}

}  // namespace core
