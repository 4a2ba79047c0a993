#include "py_util.hpp"

#include <limits>

namespace keyboard_mouse {

bool to_i32(PyObject* obj, const char* arg, int32_t& out) {
  int64_t wide = 0;
  if (!host::to_i64(obj, arg, wide)) return false;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<int32_t>(wide);
  return true;
}

bool to_u8(PyObject* obj, const char* arg, uint8_t& out) {
  uint64_t wide = 0;
  if (!host::to_u64(obj, arg, wide)) return false;
  if (wide > std::numeric_limits<uint8_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint8_t>(wide);
  return true;
}

bool converts_to_i32(PyObject* obj, int32_t& out) {
  if (to_i32(obj, "value", out)) return true;
  PyErr_Clear();
  return false;
}

bool converts_to_u8(PyObject* obj, uint8_t& out) {
  if (to_u8(obj, "value", out)) return true;
  PyErr_Clear();
  return false;
}

void say(const std::string& text) { host::write_fd(1, text + "\n"); }

}  // namespace keyboard_mouse
