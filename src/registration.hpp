// Registration operations of the source subsystems. Each adds its classes and
// functions to `module` (appending their names to __all__) and returns false
// with the Python error set on failure.
#pragma once

#include <Python.h>

bool add_file_watcher_to_module(PyObject* module);
bool register_clipboard_module(PyObject* module);
bool register_keyboard_mouse_module(PyObject* module);
bool add_folder_watcher_to_module(PyObject* module);
