#include "types.hpp"

#include <cstring>
#include <unordered_map>

namespace host {

// The class name without its module, as Python shows it in messages.
static const char* class_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", class_name(type));
  return nullptr;
}

PyTypeObject* LazyType::get() {
  if (!type_) {
    type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec_));
  }
  return type_;
}

static bool append_to_all(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (!dict) return false;
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (!all) {
    Ref fresh = Ref::steal(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_SystemError, "module __all__ is not a list");
    return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all, text.get()) < 0) {
    ensure_error_set();
    return false;
  }
  return true;
}

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (!append_to_all(module, name)) return false;
  return PyModule_AddObjectRef(module, name, value) == 0;
}

bool add_type(PyObject* module, PyTypeObject* type) {
  if (!type) return false;
  return add_to_module(module, class_name(type), reinterpret_cast<PyObject*>(type));
}

bool add_function(PyObject* module, PyMethodDef* def) {
  // One function object per definition for the life of the process, like the
  // type objects: the same function is found under every module name that
  // registers it.
  static std::unordered_map<PyMethodDef*, PyObject*> built;
  PyObject*& function = built[def];
  if (!function) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    function = PyCMethod_New(def, nullptr, module_name.get(), nullptr);
    if (!function) return false;
  }
  return add_to_module(module, def->ml_name, function);
}

}  // namespace host
