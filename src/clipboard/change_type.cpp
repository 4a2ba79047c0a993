/*
 * Defines the Python type ChangeType, whose instances box one uint8_t kind number, and the native
 * helpers the record code uses to make and test them. from_name matches a case-folded name and
 * from_value range-checks a number, and both fall back to OTHER. Every other entry point (name,
 * value, repr, str, int, hash, ==) reads the boxed number through kind_of. The type object is
 * built on first use of change_type_type.
 */
#include "change_type.hpp"

#include <string>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/types.hpp"

namespace clipboard {

using host::Ref;

namespace {

// Indexed by kind number, so the order must match the enum in the header: index 3 is "HTML"
// because kHtml is 3.
const char* const kKindNames[] = {"TEXT", "FILES", "IMAGE", "HTML", "RTF", "CLEAR", "OTHER"};

uint8_t& kind_of(PyObject* self) { return host::native<uint8_t>(self); }

Ref change_type_from_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_name", {host::required("name")});
  PyObject* name = nullptr;
  if (!sig.parse(args, nargs, kwnames, name)) return {};
  if (!PyUnicode_Check(name)) {
    host::cannot_convert("name", name, "PyString");
    return {};
  }
  // Python's own case mapping, so that every spelling Python upper-cases to a
  // member name finds it.
  Ref upper = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                             "upper", "O", name));
  if (!upper) return {};
  std::string text;
  if (!host::to_string(upper.get(), "name", text)) return {};
  uint8_t value = kOther;
  // Only the six kinds below kOther are scanned; a name matching none of them, "OTHER" included,
  // keeps the default. Example: "html" upper-cases to "HTML" and matches v = 3.
  for (uint8_t v = kText; v < kOther; ++v) {
    if (text == kKindNames[v]) value = v;
  }
  return make_change_type(value);
}

Ref change_type_from_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_value", {host::required("v")});
  PyObject* v = nullptr;
  if (!sig.parse(args, nargs, kwnames, v)) return {};
  int64_t value = 0;
  if (!host::to_i64(v, "v", value)) {
    // Only overflow is reworded into an argument error; any other error from to_i64 is returned as
    // set.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      host::argument_error("v", "int too large to convert to a signed 64-bit integer");
    }
    return {};
  }
  // Out-of-range values fold into OTHER: -1 and 9 both give 6, while 2 gives IMAGE.
  return make_change_type(value >= 0 && value <= kOther ? static_cast<uint8_t>(value)
                                                         : static_cast<uint8_t>(kOther));
}

Ref change_type_name(PyObject* self) { return host::from_string(kind_name(kind_of(self))); }
Ref change_type_value_get(PyObject* self) { return host::from_i64(kind_of(self)); }

Ref change_type_repr(PyObject* self) {
  return Ref::steal(PyUnicode_FromFormat("ChangeType.%s(value=%d)", kind_name(kind_of(self)),
                                         static_cast<int>(kind_of(self))));
}

PyObject* change_type_int(PyObject* self) { return PyLong_FromLong(kind_of(self)); }

// The hash is the kind number, which equals the hash of the same small int, so a kind and an int
// that compare equal also hash alike.
Py_hash_t change_type_hash(PyObject* self) { return kind_of(self); }

PyObject* change_type_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal = false;
  bool converted = false;
  // Any object with __index__ compares by value, so True equals the FILES kind, 1.
  if (PyIndex_Check(other)) {
    Ref index = Ref::steal(PyNumber_Index(other));
    if (index) {
      int overflow = 0;
      long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (!overflow && !(value == -1 && PyErr_Occurred())) {
        converted = true;
        equal = value == kind_of(self);
      }
    }
    // Clears whatever the index or long conversion left, so a failed conversion just counts as
    // unequal.
    PyErr_Clear();  // comparison never raises
  }
  // Reached only when other could not be read as an integer; two ChangeType objects compare by
  // their numbers.
  if (!converted && is_change_type(other)) equal = kind_of(other) == kind_of(self);
  return Ref::boolean(op == Py_EQ ? equal : !equal).release();
}

PyMethodDef change_type_methods[] = {
    {"from_name", host::cfunc(host::fastcall<change_type_from_name>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_name(name)\n--\n\nThe kind with this name (any case); unknown names give OTHER."},
    {"from_value", host::cfunc(host::fastcall<change_type_from_value>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_value(v)\n--\n\nThe kind with this value; values outside 0 to 6 give OTHER."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef change_type_getset[] = {
    {"name", host::getter<change_type_name>, nullptr, "The kind's name.", nullptr},
    {"value", host::getter<change_type_value_get>, nullptr, "The kind's number.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// str() gives the bare name and repr() the ChangeType.NAME(value=N) form; nb_int lets int(kind)
// return the number.
PyType_Slot change_type_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<uint8_t>)},
    {Py_tp_methods, change_type_methods},
    {Py_tp_getset, change_type_getset},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<change_type_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<change_type_name>)},
    {Py_tp_hash, reinterpret_cast<void*>(change_type_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(change_type_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(change_type_int)},
    {Py_tp_doc, const_cast<char*>("The kind of a clipboard change.")},
    {0, nullptr},
};

PyType_Spec change_type_spec = {"tidewire.ChangeType", sizeof(host::Boxed<uint8_t>), 0,
                                Py_TPFLAGS_DEFAULT, change_type_slots};
host::LazyType change_type_lazy(&change_type_spec);

}  // namespace

// Any number at or above kOther is named "OTHER", so a kind of 200 still prints.
const char* kind_name(uint8_t value) { return value < kOther ? kKindNames[value] : "OTHER"; }

PyTypeObject* change_type_type() { return change_type_lazy.get(); }

Ref make_change_type(uint8_t value) {
  return host::make_boxed<uint8_t>(change_type_type(), value);
}

// If the type cannot be made, the error is cleared and the answer is false, so this test never
// leaves an error set.
bool is_change_type(PyObject* obj) {
  PyTypeObject* type = change_type_type();
  if (!type) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, type);
}

uint8_t change_type_value(PyObject* obj) { return kind_of(obj); }

}  // namespace clipboard
