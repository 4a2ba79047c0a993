// KeyObserver and MouseObserver route records to per-kind callbacks; the
// mouse observer also detects clicks and tracks drags. The six wrapper classes
// connect an observer to a subject and are not registered in the module.
#pragma once

#include <Python.h>

namespace keyboard_mouse {

PyTypeObject* key_observer_type();
PyTypeObject* mouse_observer_type();

}  // namespace keyboard_mouse
