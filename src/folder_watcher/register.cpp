// The folder watcher's module registration: six classes, then two functions,
// in this order (the handle class comes before the subject here). The sink's
// callable classes and the observer's wrapper are reachable only through
// what these return.
#include "../../host/types.hpp"
#include "../registration.hpp"
#include "folder_dispatcher.hpp"
#include "folder_record.hpp"
#include "folder_sink.hpp"
#include "folder_observer.hpp"
#include "folder_subject.hpp"

bool add_folder_watcher_to_module(PyObject* module) {
  using namespace folder_watcher;
  PyTypeObject* (*const types[])() = {folder_change_type_type,         folder_data_type,
                                      folder_dispatcher_type,          folder_subscription_handle_type,
                                      folder_subject_type,             folder_observer_type};
  for (auto type : types) {
    if (!host::add_type(module, type())) return false;
  }
  return host::add_function(module, &from_foldersystem_def) &&
         host::add_function(module, &write_to_foldersystem_def);
}
