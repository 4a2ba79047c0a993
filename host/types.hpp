// Python-visible classes and functions: native instance storage, entry-point
// wrappers with exception translation, type objects built once per process,
// and module registration that keeps `__all__` in registration order.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "errors.hpp"
#include "ref.hpp"

namespace host {

// Instance layout of a class whose state is the C++ value `T`.
template <class T>
struct Boxed {
  PyObject_HEAD
  T native;
};

template <class T>
T& native(PyObject* self) {
  return reinterpret_cast<Boxed<T>*>(self)->native;
}

// Allocates an instance of `type` and constructs its native state in place.
template <class T, class... Args>
Ref make_boxed(PyTypeObject* type, Args&&... args) {
  if (!type) return Ref();
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return Ref();
  try {
    new (&native<T>(self.get())) T(std::forward<Args>(args)...);
  } catch (...) {
    // The native part was never built: free the raw memory without running
    // the destructor, then report the failure.
    PyObject* raw = self.release();
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(raw);
    type->tp_free(raw);
    Py_DECREF(type);
    set_error_from_current_exception();
    return Ref();
  }
  return self;
}

template <class T>
void boxed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  native<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);  // heap types are owned by their instances
}

// tp_dealloc of a class with Py_TPFLAGS_HAVE_GC: the collector must stop
// seeing the instance before its native state is destroyed.
template <class T>
void boxed_gc_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  boxed_dealloc<T>(self);
}

// Method-table entries hold every calling convention as a PyCFunction.
template <class F>
PyCFunction cfunc(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// tp_new for classes that Python code cannot construct.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Builds a heap type from its PyType_Spec on first use and keeps it for the life of the
// process, so every module that registers the class gets the same object.
class LazyType {
 public:
  explicit LazyType(PyType_Spec* type_spec) : spec_(type_spec) {}
  // Borrowed; null with the error set when building fails (a later call
  // tries again).
  PyTypeObject* get();
  bool is(PyObject* obj) { return type_ && Py_TYPE(obj) == type_; }

 private:
  PyType_Spec* spec_;
  PyTypeObject* type_ = nullptr;
};

// Appends `name` to the module's __all__ (creating it) and sets the attribute.
bool add_to_module(PyObject* module, const char* name, PyObject* value);
bool add_type(PyObject* module, PyTypeObject* type);
bool add_function(PyObject* module, PyMethodDef* def);

// Entry-point wrappers: the native function returns a Ref (null = error set)
// and may throw; the wrapper turns both into what the interpreter expects.
template <auto Fn>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return Fn(self, args, nargs, kwnames); }).release();
}

template <auto Fn>
PyObject* noargs(PyObject* self, PyObject*) {
  return guarded([&] { return Fn(self); }).release();
}

template <auto Fn>
PyObject* onearg(PyObject* self, PyObject* arg) {
  return guarded([&] { return Fn(self, arg); }).release();
}

template <auto Fn>
PyObject* varargs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return Fn(self, args, kwargs); }).release();
}

template <auto Fn>
PyObject* newfunc(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return Fn(type, args, kwargs); }).release();
}

template <auto Fn>
PyObject* getter(PyObject* self, void*) {
  return guarded([&] { return Fn(self); }).release();
}

template <auto Fn>
PyObject* reprfunc(PyObject* self) {
  return guarded([&] { return Fn(self); }).release();
}

}  // namespace host
