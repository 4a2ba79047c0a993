// The callable classes behind the watchers' sinks (write_to_filesystem,
// write_to_foldersystem).
//
// A sink is three small callables: the write_to_... function returns an
// operator; the operator applied to a source returns an observable; each
// subscribe on that observable subscribes a handler to the source, and the
// handler does the disk work for one value and passes a record on. Only the
// names, the docstrings and what a handler does with a value differ between
// watchers; SinkClasses<Sink> builds the three classes from a struct that
// supplies them:
//   static constexpr const char* kOperatorQualifiedName = "tidewire.WriteToFsOperator";
//   static constexpr const char* kOperatorCallName = "WriteToFsOperator.__call__";
//   static constexpr const char* kOperatorDoc = "...";
//   static constexpr const char* kObservableQualifiedName = "tidewire.WriteToFsObservable";
//   static constexpr const char* kObservableDoc = "...";
//   static constexpr const char* kSubscribeDoc = "subscribe($self, on_next)\n--\n\n...";
//   static constexpr const char* kHandlerQualifiedName = "tidewire.WriteHandler";
//   static constexpr const char* kHandlerCallName = "WriteHandler.__call__";
//   static constexpr const char* kHandlerDoc = "...";
//   static host::Ref handle(const watch::SinkHandler& handler, PyObject* item);
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/ref.hpp"
#include "../../host/types.hpp"

namespace watch {

// What a subscribed handler knows: the sink's mode and where records go.
struct SinkHandler {
  std::string mode;
  host::Ref on_next;
};

// Calls the handler's on_next with `record`; its failure is dropped.
inline void pass_on(const SinkHandler& handler, PyObject* record) {
  host::Ref on_next = handler.on_next;  // a callback may drop the handler
  host::Ref result = host::park_if_shut_out(
      [&] { return host::Ref::steal(PyObject_CallOneArg(on_next.get(), record)); });
  if (!result) PyErr_Clear();
}

template <class Sink>
class SinkClasses {
 public:
  // The operator write_to_...() returns; `mode_obj` (null: "create") is
  // checked here, `dispatcher` is kept for the caller and never used.
  static host::Ref make_operator(PyObject* mode_obj, PyObject* dispatcher) {
    std::string mode = "create";
    if (mode_obj && !host::to_string(mode_obj, "mode", mode)) return {};
    return host::make_boxed<OperatorState>(operator_lazy().get(),
                                           OperatorState{std::move(mode), host::Ref::borrow(dispatcher)});
  }

 private:
  struct OperatorState {
    std::string mode;
    host::Ref dispatcher;  // kept for the caller; not used
  };
  struct ObservableState {
    std::string mode;
    host::Ref source;
  };

  // Operator: source -> observable.
  static host::Ref operator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const host::Signature sig(Sink::kOperatorCallName, {host::required("source")});
    PyObject* source = nullptr;
    if (!sig.parse_tuple(args, kwargs, source)) return {};
    return host::make_boxed<ObservableState>(
        observable_lazy().get(),
        ObservableState{host::native<OperatorState>(self).mode, host::Ref::borrow(source)});
  }

  // Observable: subscribes a new handler to the source.
  static host::Ref observable_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    static const host::Signature sig("subscribe", {host::required("on_next")});
    PyObject* on_next = nullptr;
    if (!sig.parse(args, nargs, kwnames, on_next)) return {};
    ObservableState& state = host::native<ObservableState>(self);
    host::Ref handler = host::make_boxed<SinkHandler>(
        handler_lazy().get(), SinkHandler{state.mode, host::Ref::borrow(on_next)});
    if (!handler) return {};
    host::Ref source = state.source;  // subscribe may drop the observable
    return host::Ref::steal(PyObject_CallMethod(source.get(), "subscribe", "O", handler.get()));
  }

  // Handler: one value.
  static host::Ref handler_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const host::Signature sig(Sink::kHandlerCallName, {host::required("item")});
    PyObject* item = nullptr;
    if (!sig.parse_tuple(args, kwargs, item)) return {};
    return Sink::handle(host::native<SinkHandler>(self), item);
  }

  static host::LazyType& operator_lazy() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<OperatorState>)},
        {Py_tp_call, reinterpret_cast<void*>(host::varargs<operator_call>)},
        {Py_tp_doc, const_cast<char*>(Sink::kOperatorDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Sink::kOperatorQualifiedName, sizeof(host::Boxed<OperatorState>), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    static host::LazyType lazy(&type_spec);
    return lazy;
  }

  static host::LazyType& observable_lazy() {
    static PyMethodDef methods[] = {
        {"subscribe", host::cfunc(host::fastcall<observable_subscribe>), METH_FASTCALL | METH_KEYWORDS,
         Sink::kSubscribeDoc},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<ObservableState>)},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>(Sink::kObservableDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Sink::kObservableQualifiedName, sizeof(host::Boxed<ObservableState>), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    static host::LazyType lazy(&type_spec);
    return lazy;
  }

  static host::LazyType& handler_lazy() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<SinkHandler>)},
        {Py_tp_call, reinterpret_cast<void*>(host::varargs<handler_call>)},
        {Py_tp_doc, const_cast<char*>(Sink::kHandlerDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Sink::kHandlerQualifiedName, sizeof(host::Boxed<SinkHandler>), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    static host::LazyType lazy(&type_spec);
    return lazy;
  }
};

}  // namespace watch
