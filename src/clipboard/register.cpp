/*
 * Registers each clipboard type in table order, then the from_clipboard and write_to_clipboard
 * functions. It returns false at the first failure, and nothing after that entry is added.
 */
#include "../../host/types.hpp"
#include "../registration.hpp"
#include "dispatcher.hpp"
#include "observer.hpp"
#include "subject.hpp"
#include "toplevel.hpp"
#include "clip_data.hpp"

bool register_clipboard_module(PyObject* module) {
  using namespace clipboard;
  PyTypeObject* (*const types[])() = {
      change_type_type,    clip_data_type,     dispatcher_type,
      clip_observer_type,  clip_subject_type,  write_operator_type,
      write_subscribe_fn_type, value_writer_type,
  };
  for (auto type : types) {
    if (!host::add_type(module, type())) return false;
  }
  return host::add_function(module, &from_clipboard_def) &&
         host::add_function(module, &write_to_clipboard_def);
}
