// The callable classes behind a source's write_to_... sink.
//
// A sink is three small callables: the write_to_... function returns an
// operator; the operator applied to an upstream gives an observable; each
// subscription to that observable subscribes a handler to the upstream, and
// the handler does the work for one value and passes a record on. Only the
// names, the docstrings, what the operator is made with (its `Settings`,
// handed down to every handler), how the observable looks and what a handler
// does with a value differ between sources; SinkClasses<Sink> builds the
// three classes from a struct that supplies them:
//   using Settings = ...;  // copyable, never changed after construction
//   static int visit(const Settings&, visitproc, void*);  // its Python references
//   static constexpr const char* kOperatorQualifiedName = "tidewire.WriteToFsOperator";
//   static constexpr const char* kOperatorCallName = "WriteToFsOperator.__call__";
//   static constexpr const char* kOperatorArg = "source";   (SinkDefaults gives the
//     usual values of kOperatorArg, kSubscribeForm, kSubscribeCallName,
//     kSubscribeArg, kMissingSubscribe and kHandlerArg)
//   static constexpr const char* kOperatorDoc = "...";
//   static constexpr const char* kObservableQualifiedName = "tidewire.WriteToFsObservable";
//   static constexpr const char* kObservableDoc = "...";
//   static constexpr SubscribeForm kSubscribeForm = SubscribeForm::method;
//     method: the observable has subscribe(on_next) with the docstring kSubscribeDoc,
//             and the operator returns it;
//     call:   the observable is itself the subscribe function, called as
//             kSubscribeCallName with the argument kSubscribeArg, and the
//             operator returns core Observable.from_subscribe_fn(it).
//   static constexpr const char* kSubscribeDoc = "subscribe($self, on_next)\n--\n\n...";
//   static constexpr const char* kSubscribeCallName = "...";  // call form only
//   static constexpr const char* kSubscribeArg = "...";       // call form only
//   static constexpr const char* kMissingSubscribe = nullptr;  // or the TypeError text
//                                                 // for an upstream without subscribe
//   static constexpr const char* kHandlerQualifiedName = "tidewire.WriteHandler";
//   static constexpr const char* kHandlerCallName = "WriteHandler.__call__";
//   static constexpr const char* kHandlerArg = "item";
//   static constexpr const char* kHandlerDoc = "...";
//   static host::Ref handle(const source_support::SinkHandler<Settings>& handler, PyObject* item);
//
// Every stage holds Python references (the upstream, the downstream, what the
// settings name), so all three classes take part in the cycle collector; a
// handler subscribed to an upstream that its downstream keeps alive is a
// cycle. Their state never changes after construction, so traversal needs no
// lock, and there is no tp_clear: the cycles they close always run through
// an object that has one (a function, a subject, a dispatcher).
#pragma once

#include <Python.h>

#include <utility>

#include "../../host/args.hpp"
#include "../../host/ref.hpp"
#include "../../host/types.hpp"
#include "../core/observable.hpp"

namespace source_support {

// What a subscribed handler knows: what its operator was made with and
// where records go.
template <class Settings>
struct SinkHandler {
  Settings settings;
  host::Ref on_next;
};

enum class SubscribeForm { method, call };

// What most sinks share; a sink struct derives from it and hides what differs.
struct SinkDefaults {
  static constexpr const char* kOperatorArg = "source";
  static constexpr SubscribeForm kSubscribeForm = SubscribeForm::method;
  static constexpr const char* kSubscribeCallName = nullptr;
  static constexpr const char* kSubscribeArg = nullptr;
  static constexpr const char* kMissingSubscribe = nullptr;
  static constexpr const char* kHandlerArg = "item";
};

template <class Sink>
class SinkClasses {
 public:
  using Settings = typename Sink::Settings;
  using Handler = SinkHandler<Settings>;

  // The operator write_to_...() returns; `kept` (the sink's target) is held
  // for the caller and never used.
  static host::Ref make_operator(Settings settings, host::Ref kept = host::Ref()) {
    return host::make_boxed<OperatorState>(operator_lazy().get(),
                                           OperatorState{std::move(settings), std::move(kept)});
  }

  static PyTypeObject* operator_type() { return operator_lazy().get(); }
  static PyTypeObject* observable_type() { return observable_lazy().get(); }
  static PyTypeObject* handler_type() { return handler_lazy().get(); }

 private:
  struct OperatorState {
    Settings settings;
    host::Ref kept;  // kept for the caller; not used
  };
  struct ObservableState {
    Settings settings;
    host::Ref upstream;
  };

  // Operator: upstream -> observable.
  static host::Ref operator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const host::Signature sig(Sink::kOperatorCallName, {host::required(Sink::kOperatorArg)});
    PyObject* upstream = nullptr;
    if (!sig.parse_tuple(args, kwargs, upstream)) return {};
    host::Ref observable = host::make_boxed<ObservableState>(
        observable_lazy().get(),
        ObservableState{host::native<OperatorState>(self).settings, host::Ref::borrow(upstream)});
    if constexpr (Sink::kSubscribeForm == SubscribeForm::method) {
      return observable;
    } else {
      if (!observable) return {};
      host::Ref from_subscribe_fn = host::Ref::steal(PyObject_GetAttrString(
          reinterpret_cast<PyObject*>(core::observable_type()), "from_subscribe_fn"));
      if (!from_subscribe_fn) return {};
      return host::Ref::steal(PyObject_CallOneArg(from_subscribe_fn.get(), observable.get()));
    }
  }

  // Subscribes a new handler passing records to `on_next` to the upstream.
  static host::Ref subscribe(PyObject* self, PyObject* on_next) {
    ObservableState& state = host::native<ObservableState>(self);
    host::Ref handler = host::make_boxed<Handler>(
        handler_lazy().get(), Handler{state.settings, host::Ref::borrow(on_next)});
    if (!handler) return {};
    host::Ref upstream = state.upstream;  // subscribe may drop the observable
    host::Ref method = host::Ref::steal(PyObject_GetAttrString(upstream.get(), "subscribe"));
    if (!method) {
      if (!Sink::kMissingSubscribe || !PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
      PyErr_Clear();
      return host::raise(PyExc_TypeError, Sink::kMissingSubscribe);
    }
    return host::Ref::steal(PyObject_CallOneArg(method.get(), handler.get()));
  }

  static host::Ref subscribe_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    static const host::Signature sig("subscribe", {host::required("on_next")});
    PyObject* on_next = nullptr;
    if (!sig.parse(args, nargs, kwnames, on_next)) return {};
    return subscribe(self, on_next);
  }

  static host::Ref subscribe_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const host::Signature sig(Sink::kSubscribeCallName, {host::required(Sink::kSubscribeArg)});
    PyObject* on_next = nullptr;
    if (!sig.parse_tuple(args, kwargs, on_next)) return {};
    return subscribe(self, on_next);
  }

  // Handler: one value.
  static host::Ref handler_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const host::Signature sig(Sink::kHandlerCallName, {host::required(Sink::kHandlerArg)});
    PyObject* item = nullptr;
    if (!sig.parse_tuple(args, kwargs, item)) return {};
    return Sink::handle(host::native<Handler>(self), item);
  }

  static int operator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const OperatorState& state = host::native<OperatorState>(self);
    Py_VISIT(state.kept.get());
    return Sink::visit(state.settings, visit, arg);
  }

  static int observable_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const ObservableState& state = host::native<ObservableState>(self);
    Py_VISIT(state.upstream.get());
    return Sink::visit(state.settings, visit, arg);
  }

  static int handler_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const Handler& state = host::native<Handler>(self);
    Py_VISIT(state.on_next.get());
    return Sink::visit(state.settings, visit, arg);
  }

  static constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

  static host::LazyType& operator_lazy() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<OperatorState>)},
        {Py_tp_traverse, reinterpret_cast<void*>(operator_traverse)},
        {Py_tp_call, reinterpret_cast<void*>(host::varargs<operator_call>)},
        {Py_tp_doc, const_cast<char*>(Sink::kOperatorDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Sink::kOperatorQualifiedName,
                                    sizeof(host::Boxed<OperatorState>), 0, kFlags, slots};
    static host::LazyType lazy(&type_spec);
    return lazy;
  }

  static host::LazyType& observable_lazy() {
    static PyMethodDef methods[] = {
        {"subscribe", host::cfunc(host::fastcall<subscribe_method>), METH_FASTCALL | METH_KEYWORDS,
         Sink::kSubscribeDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    constexpr bool as_method = Sink::kSubscribeForm == SubscribeForm::method;
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<ObservableState>)},
        {Py_tp_traverse, reinterpret_cast<void*>(observable_traverse)},
        as_method ? PyType_Slot{Py_tp_methods, methods}
                  : PyType_Slot{Py_tp_call, reinterpret_cast<void*>(host::varargs<subscribe_call>)},
        {Py_tp_doc, const_cast<char*>(Sink::kObservableDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Sink::kObservableQualifiedName,
                                    sizeof(host::Boxed<ObservableState>), 0, kFlags, slots};
    static host::LazyType lazy(&type_spec);
    return lazy;
  }

  static host::LazyType& handler_lazy() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<Handler>)},
        {Py_tp_traverse, reinterpret_cast<void*>(handler_traverse)},
        {Py_tp_call, reinterpret_cast<void*>(host::varargs<handler_call>)},
        {Py_tp_doc, const_cast<char*>(Sink::kHandlerDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Sink::kHandlerQualifiedName, sizeof(host::Boxed<Handler>), 0,
                                    kFlags, slots};
    static host::LazyType lazy(&type_spec);
    return lazy;
  }
};

}  // namespace source_support
