// KeySubject and MouseSubject: a dispatcher created and started on
// construction, used only through its Python interface, so any object that
// stands in the dispatcher field works.
#pragma once

#include <Python.h>

namespace keyboard_mouse {

PyTypeObject* key_subject_type();
PyTypeObject* mouse_subject_type();

}  // namespace keyboard_mouse
