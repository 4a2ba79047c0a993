#include "../../host/types.hpp"
#include "../registration.hpp"
#include "dispatcher.hpp"
#include "observer.hpp"
#include "subject.hpp"
#include "toplevel.hpp"
#include "types.hpp"

bool register_keyboard_mouse_module(PyObject* module) {
  using namespace keyboard_mouse;
  // The observer wrapper classes are not added: Python code meets them only
  // as the callables an observer hands to a subject.
  PyTypeObject* (*const types[])() = {
      key_event_type_type,           mouse_event_type_type,
      key_modifier_type,             key_data_type,
      mouse_data_type,               keyboard_dispatcher_type,
      mouse_dispatcher_type,         key_subject_type,
      mouse_subject_type,            key_observer_type,
      mouse_observer_type,           write_keyboard_operator_type,
      write_keyboard_observable_type, write_keyboard_handler_type,
      write_mouse_operator_type,     write_mouse_observable_type,
      write_mouse_handler_type,
  };
  for (auto type : types) {
    if (!host::add_type(module, type())) return false;
  }
  for (PyMethodDef* def : {&from_keyboard_def, &from_mouse_def, &write_to_keyboard_def,
                           &write_to_mouse_def}) {
    if (!host::add_function(module, def)) return false;
  }
  return true;
}
