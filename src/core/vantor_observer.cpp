// VantorObserver: the observer objects that operators and subjects hand to
// their upstream. Native code delivers to them without Python's call
// machinery; Python code may call them like any callable.
#include <Python.h>
#include <structmember.h>

#include <cstddef>

#include "../../host/args.hpp"
#include "../../host/types.hpp"
#include "observable.hpp"

namespace core {
namespace {

using host::Ref;

using detail::VantorState;

using Boxed = host::Boxed<VantorState>;

PyObject* vantor_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  return host::guarded([&]() -> Ref {
    static const host::Signature sig("VantorObserver.__call__", {host::required("value")});
    PyObject* value = nullptr;
    if (!sig.parse(args, static_cast<Py_ssize_t>(nargsf), kwnames, value)) return {};
    const DeliverFn& deliver = host::native<VantorState>(self).deliver;
    if (deliver && !deliver(value)) {
      host::ensure_error_set();
      return {};
    }
    return Ref::none();
  }).release();
}

// The instance layout is fixed (PyObject_HEAD, then VantorState); offsetof on
// it is well defined with the compilers we build with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
PyMemberDef vantor_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(Boxed, native) + offsetof(VantorState, vectorcall)),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
#pragma GCC diagnostic pop

// The deliver function is the observer's alone. It is never cleared while it
// runs: whoever delivers holds a reference to the observer for the call.
int vantor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return host::native<VantorState>(self).deliver.traverse(visit, arg);
}

int vantor_clear(PyObject* self) {
  // Moved out first: what it drops may run finalizers that deliver here.
  DeliverFn dropped = std::move(host::native<VantorState>(self).deliver);
  host::native<VantorState>(self).deliver = nullptr;
  return 0;
}

PyType_Slot vantor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<VantorState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(vantor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(vantor_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, vantor_members},
    {Py_tp_doc, const_cast<char*>("Observer handed upstream by operators and subjects.")},
    {0, nullptr},
};

PyType_Spec vantor_spec = {
    "tidewire.VantorObserver",
    sizeof(Boxed),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC,
    vantor_slots,
};

host::LazyType vantor_lazy(&vantor_spec);

}  // namespace

PyTypeObject* detail::vantor_type = nullptr;

PyTypeObject* vantor_observer_type() {
  PyTypeObject* type = vantor_lazy.get();
  if (type) detail::vantor_type = type;
  return type;
}

Ref make_vantor_observer(DeliverFn fn) {
  return host::make_boxed<VantorState>(vantor_observer_type(),
                                       VantorState{std::move(fn), vantor_vectorcall});
}

bool detail::deliver_failed() {
  host::ensure_error_set();
  return false;
}

bool detail::deliver_by_call(PyObject* observer, PyObject* value) {
  PyObject* result = host::park_if_shut_out([&] { return PyObject_CallOneArg(observer, value); });
  if (!result) return false;
  Py_DECREF(result);
  return true;
}

}  // namespace core
