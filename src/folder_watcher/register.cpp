#include "../registration.hpp"

bool add_folder_watcher_to_module(PyObject* module) {
  (void)module;
  return true;
}
