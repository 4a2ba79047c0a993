// KeyboardDispatcher and MouseDispatcher: a backend's polling thread feeds a
// consumer thread, which turns raw events into records and pushes them into
// the dispatcher's PublishSubject; the action methods (press, click, ...)
// remember themselves as self events so the consumer can drop what they cause.
#pragma once

#include <Python.h>

namespace keyboard_mouse {

PyTypeObject* keyboard_dispatcher_type();
PyTypeObject* mouse_dispatcher_type();

}  // namespace keyboard_mouse
