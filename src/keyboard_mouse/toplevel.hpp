// Module-level functions and sink classes of the keyboard and mouse subsystem.
#pragma once

#include <Python.h>

namespace keyboard_mouse {

extern PyMethodDef from_keyboard_def;
extern PyMethodDef from_mouse_def;
extern PyMethodDef write_to_keyboard_def;
extern PyMethodDef write_to_mouse_def;

PyTypeObject* write_keyboard_operator_type();
PyTypeObject* write_keyboard_observable_type();
PyTypeObject* write_keyboard_handler_type();
PyTypeObject* write_mouse_operator_type();
PyTypeObject* write_mouse_observable_type();
PyTypeObject* write_mouse_handler_type();

}  // namespace keyboard_mouse
