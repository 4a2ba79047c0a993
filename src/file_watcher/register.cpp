// The file watcher's module registration: six classes, then two functions,
// in this order. The sink's callable classes and the observer's wrapper are
// reachable only through what these return.
#include "../../host/types.hpp"
#include "../registration.hpp"
#include "file_dispatcher.hpp"
#include "file_record.hpp"
#include "file_observer.hpp"
#include "file_sink.hpp"
#include "file_subject.hpp"

bool add_file_watcher_to_module(PyObject* module) {
  using namespace file_watcher;
  PyTypeObject* (*const types[])() = {file_change_type_type, file_data_type,    file_dispatcher_type,
                                      file_subject_type,      file_observer_type, subscription_handle_type};
  for (auto type : types) {
    if (!host::add_type(module, type())) return false;
  }
  return host::add_function(module, &from_filesystem_def) &&
         host::add_function(module, &write_to_filesystem_def);
}
