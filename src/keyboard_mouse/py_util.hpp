// Small binding helpers shared by the keyboard and mouse classes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/ref.hpp"

namespace keyboard_mouse {

// Integers of the record fields, with the host's messages: TypeError naming
// the argument for a non-integer, OverflowError outside the range.
bool to_i32(PyObject* obj, const char* arg, int32_t& out);
bool to_u8(PyObject* obj, const char* arg, uint8_t& out);

// Like to_i32 / to_u8 but without raising: for "does it convert?" tests.
bool converts_to_i32(PyObject* obj, int32_t& out);
bool converts_to_u8(PyObject* obj, uint8_t& out);

// obj.name(*args) as a Python method call.
template <class... Args>
host::Ref call_method(PyObject* obj, const char* name, Args... args) {
  host::Ref method_name = host::Ref::steal(PyUnicode_FromString(name));
  if (!method_name) return {};
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  host::Ref result = host::Ref::steal(PyObject_VectorcallMethod(
      method_name.get(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) host::ensure_error_set();
  return result;
}

// One line (a newline is added) straight to file descriptor 1.
void say(const std::string& text);

}  // namespace keyboard_mouse
