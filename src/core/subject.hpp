// Subjects: hot, multicast entry points. The dispatchers of the clipboard and
// keyboard/mouse sources create a PublishSubject natively and feed it from
// their threads; they must hold the interpreter lock (host::PythonEntry) for
// every call below.
#pragma once

#include <Python.h>

#include "../../host/ref.hpp"

namespace core {

PyTypeObject* publish_subject_type();
PyTypeObject* behavior_subject_type();
PyTypeObject* replay_subject_type();

// A new, empty PublishSubject as a Python object.
host::Ref new_publish_subject();
// Delivers `value` to every live subscriber; observer failures are ignored.
// `subject` must be one of the three subject classes.
void subject_on_next(PyObject* subject, PyObject* value);
// Registers `observer`; returns the Subscription.
host::Ref subject_subscribe(PyObject* subject, PyObject* observer);
// Removes every registration.
void subject_on_completed(PyObject* subject);
// The source feeding `subject` stopped: ends the async iterations over it
// (after the values already delivered). Plain subscribers notice nothing.
void subject_signal_end(PyObject* subject);

}  // namespace core
