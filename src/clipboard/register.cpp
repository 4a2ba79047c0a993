#include "../registration.hpp"

bool register_clipboard_module(PyObject* module) {
  (void)module;
  return true;
}
