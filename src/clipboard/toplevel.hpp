// The clipboard source and sink: from_clipboard, write_to_clipboard and the
// three callable classes the sink is built from.
#pragma once

#include <Python.h>

namespace clipboard {

PyTypeObject* write_operator_type();
PyTypeObject* write_subscribe_fn_type();
PyTypeObject* value_writer_type();

extern PyMethodDef from_clipboard_def;
extern PyMethodDef write_to_clipboard_def;

}  // namespace clipboard
