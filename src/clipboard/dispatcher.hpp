// ClipboardDispatcher: polls the clipboard on a background thread, fingerprints
// what it reads, leaves out repeats and the system's own writes, and feeds
// records to a core PublishSubject. Python code cannot construct one; the
// clipboard subject and from_clipboard create it. What it compares is kept
// in a FingerprintCache (fingerprints.hpp).
#pragma once

#include <Python.h>

#include <cstdint>

#include "../../host/ref.hpp"

namespace clipboard {

// The creation arguments shared by ClipSubject and from_clipboard, as given;
// null or None keeps a default.
struct DispatcherArgs {
  PyObject* interval = nullptr;
  PyObject* backend = nullptr;
  PyObject* change_types = nullptr;
  PyObject* tags = nullptr;
  PyObject* filter_self = nullptr;
  PyObject* self_filter = nullptr;
  PyObject* self_source = nullptr;
  PyObject* on_change_data = nullptr;
  PyObject* auto_start = nullptr;
};

PyTypeObject* dispatcher_type();
bool is_dispatcher(PyObject* obj);

// Converts `args` (a TypeError names a bad one) and creates a dispatcher with
// its own PublishSubject, started unless auto_start is false; `auto_start`
// tells which.
host::Ref open_dispatcher(const DispatcherArgs& args, bool& auto_start);
// Starts polling (no-op when started). False with the error set.
bool start_dispatcher(PyObject* dispatcher);
void stop_dispatcher(PyObject* dispatcher);
bool dispatcher_running(PyObject* dispatcher);
// Borrowed: the dispatcher's PublishSubject.
PyObject* dispatcher_subject(PyObject* dispatcher);

// set_clipboard with Python arguments (null or None = absent); converts them
// with the binding layer's messages, writes text, records and emits. Returns
// the record.
host::Ref set_clipboard(PyObject* dispatcher, PyObject* content, PyObject* files,
                        PyObject* change_type, PyObject* source, PyObject* tags,
                        PyObject* metadata);
// The same from a call's arguments, as the Python method set_clipboard takes
// them.
host::Ref set_clipboard_call(PyObject* dispatcher, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

}  // namespace clipboard
