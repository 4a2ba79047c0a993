// KeyboardDispatcher and MouseDispatcher: a backend's polling thread feeds a
// consumer thread, which turns raw events into records and pushes them into
// the dispatcher's PublishSubject; the action methods (press, click, ...)
// remember themselves as self events so the consumer can drop what they cause.
#pragma once

#include <Python.h>

#include <string>

namespace keyboard_mouse {

PyTypeObject* keyboard_dispatcher_type();
PyTypeObject* mouse_dispatcher_type();

// KeyboardDispatcher.press(key) / .release(key) without Python's call
// machinery, for the keyboard sink's per-value path: the same effect and the
// same errors as the methods. `dispatcher` is a KeyboardDispatcher instance.
bool keyboard_press(PyObject* dispatcher, const std::string& key);
bool keyboard_release(PyObject* dispatcher, const std::string& key);

}  // namespace keyboard_mouse
