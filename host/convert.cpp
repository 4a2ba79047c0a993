/*
 * Converts borrowed Python objects into native values and builds Python objects from native
 * values. The integer converters share as_index, and the narrower unsigned forms build on to_u64,
 * so the sign and range checks stack. TypeErrors go through argument_error to carry the argument's
 * name, while OverflowErrors are raised bare.
 */
#include "convert.hpp"

#include <cstdarg>
#include <limits>

namespace host {

bool argument_error(const char* arg, const char* format, ...) {
  va_list vargs;
  va_start(vargs, format);
  // The detail is formatted first so the %U in the final message can insert it whole; if
  // formatting fails, its own error stays set.
  Ref detail = Ref::steal(PyUnicode_FromFormatV(format, vargs));
  va_end(vargs);
  if (!detail) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", arg, detail.get());
  return false;
}

bool cannot_convert(const char* arg, PyObject* obj, const char* target) {
  return argument_error(arg, "'%s' object cannot be converted to '%s'", Py_TYPE(obj)->tp_name,
                        target);
}

// Integer conversion shared by the signed and unsigned forms: exact ints and
// objects with __index__ are accepted, floats and str are not.
static Ref as_index(PyObject* obj, const char* arg) {
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  if (!PyIndex_Check(obj)) {
    argument_error(arg, "'%s' object cannot be interpreted as an integer", Py_TYPE(obj)->tp_name);
    return Ref();
  }
  Ref index = Ref::steal(PyNumber_Index(obj));
  // A TypeError here, such as from __index__ returning a non-int, is replaced by the
  // argument-named message; any other error passes through unchanged.
  if (!index && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    argument_error(arg, "'%s' object cannot be interpreted as an integer", Py_TYPE(obj)->tp_name);
  }
  return index;
}

bool to_i64(PyObject* obj, const char* arg, int64_t& out) {
  Ref index = as_index(obj, arg);
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  // -1 is also a valid result, so only a set error marks failure; values beyond the int64 range
  // fail with the interpreter's OverflowError.
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool is_negative(PyObject* int_obj) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
  int sign = 0;
  return PyLong_GetSign(int_obj, &sign) == 0 && sign < 0;
#else
  // Overflow reports the sign of a value too large for a long long.
  int overflow = 0;
  // For a value below the long long range the result is -1 with overflow set to -1, so overflow <
  // 0 alone reports negative.
  long long value = PyLong_AsLongLongAndOverflow(int_obj, &overflow);
  if (value == -1 && !overflow && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return overflow < 0 || (overflow == 0 && value < 0);
#endif
}

bool to_u64(PyObject* obj, const char* arg, uint64_t& out) {
  Ref index = as_index(obj, arg);
  if (!index) return false;
  // Checked before the unsigned conversion so a negative value always gets this fixed message.
  if (is_negative(index.get())) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    return false;
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_u32(PyObject* obj, const char* arg, uint32_t& out) {
  uint64_t wide = 0;
  if (!to_u64(obj, arg, wide)) return false;
  // For example 4294967296 passes to_u64 but is one past the uint32 maximum and fails here.
  if (wide > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint32_t>(wide);
  return true;
}

bool to_usize(PyObject* obj, const char* arg, size_t& out) {
  uint64_t wide = 0;
  if (!to_u64(obj, arg, wide)) return false;
  out = static_cast<size_t>(wide);
  return true;
}

bool to_f64(PyObject* obj, const char* arg, double& out) {
  // Exact floats are read directly; anything else goes through __float__ or __index__, so an int
  // is accepted.
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    // A TypeError means the object has no float form and gets the argument-named message; an
    // OverflowError from a huge int is kept as raised.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return argument_error(arg, "must be real number, not %s", Py_TYPE(obj)->tp_name);
    }
    return false;
  }
  out = value;
  return true;
}

bool to_bool(PyObject* obj, const char* arg, bool& out) {
  // An int such as 1 is refused: only True and False pass, matched by identity.
  if (!PyBool_Check(obj)) return cannot_convert(arg, obj, "PyBool");
  out = obj == Py_True;
  return true;
}

bool to_string(PyObject* obj, const char* arg, std::string& out) {
  if (!PyUnicode_Check(obj)) return cannot_convert(arg, obj, "PyString");
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object, so it is copied into out rather than kept.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool to_string_list(PyObject* obj, const char* arg, std::vector<std::string>& out) {
  // A str is itself a sequence, so it is refused explicitly instead of being split into
  // characters.
  if (PyUnicode_Check(obj)) return argument_error(arg, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) return cannot_convert(arg, obj, "PySequence");
  Ref seq = Ref::steal(PySequence_Fast(obj, "expected a sequence"));
  if (!seq) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> result;
  result.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string item;
    // On the first non-str element the function returns with out untouched, since items collect in
    // result first.
    if (!to_string(PySequence_Fast_GET_ITEM(seq.get(), i), arg, item)) return false;
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return true;
}

bool expect_list(PyObject* obj, const char* arg) {
  return PyList_Check(obj) ? true : cannot_convert(arg, obj, "PyList");
}

bool expect_dict(PyObject* obj, const char* arg) {
  return PyDict_Check(obj) ? true : cannot_convert(arg, obj, "PyDict");
}

bool to_optional_string(PyObject* obj, const char* arg, std::optional<std::string>& out) {
  // A null slot covers an optional parameter that was never passed.
  if (!obj || obj == Py_None) {
    out.reset();
    return true;
  }
  std::string value;
  if (!to_string(obj, arg, value)) return false;
  out = std::move(value);
  return true;
}

bool to_optional_string_list(PyObject* obj, const char* arg,
                             std::optional<std::vector<std::string>>& out) {
  if (!obj || obj == Py_None) {
    out.reset();
    return true;
  }
  std::vector<std::string> value;
  if (!to_string_list(obj, arg, value)) return false;
  out = std::move(value);
  return true;
}

Ref from_string(const std::string& text) {
  // Each builder returns a null Ref with the error set when the object cannot be created.
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
Ref from_i64(int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref from_u64(uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
Ref from_f64(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

}  // namespace host
