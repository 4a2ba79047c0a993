#include "../registration.hpp"

bool register_keyboard_mouse_module(PyObject* module) {
  (void)module;
  return true;
}
