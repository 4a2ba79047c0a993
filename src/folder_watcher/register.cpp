// The folder watcher's module registration: six classes, then two functions,
// in this order (the handle class comes before the subject here). The sink's
// callable classes and the observer's wrapper are reachable only through
// what these return.
#include "../../host/types.hpp"
#include "../registration.hpp"
#include "folder_dispatcher.hpp"
#include "folder_record.hpp"
#include "folder_sink.hpp"
#include "folder_subject.hpp"

namespace {

// One function object per process, like the type objects: the same
// from_foldersystem is found under every module name that registers it.
bool add_shared_function(PyObject* module, PyMethodDef* def, PyObject*& cache) {
  if (!cache) {
    host::Ref name = host::Ref::steal(PyModule_GetNameObject(module));
    if (!name) return false;
    cache = PyCMethod_New(def, nullptr, name.get(), nullptr);
    if (!cache) return false;
  }
  return host::add_to_module(module, def->ml_name, cache);
}

PyObject* g_from_foldersystem = nullptr;     // kept for the life of the process
PyObject* g_write_to_foldersystem = nullptr;

}  // namespace

bool add_folder_watcher_to_module(PyObject* module) {
  using namespace folder_watcher;
  PyTypeObject* (*const types[])() = {folder_change_type_type,         folder_data_type,
                                      folder_dispatcher_type,          folder_subscription_handle_type,
                                      folder_subject_type,             folder_observer_type};
  for (auto type : types) {
    if (!host::add_type(module, type())) return false;
  }
  return add_shared_function(module, &from_foldersystem_def, g_from_foldersystem) &&
         add_shared_function(module, &write_to_foldersystem_def, g_write_to_foldersystem);
}
