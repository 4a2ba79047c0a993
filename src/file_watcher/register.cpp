#include "../registration.hpp"

bool add_file_watcher_to_module(PyObject* module) {
  (void)module;
  return true;
}
