// Calls whose failure nobody can act on: a subscriber of a hot source, a
// user's callback on a background thread, an observer that ignores errors.
//
// One rule for every such place: the failure is dropped, except that a
// KeyboardInterrupt caught on the main thread goes back to the signal
// machinery, so the loop that is running raises it at its next check (a loop
// delivering natively never runs the interpreter's own check). On any other
// thread CPython never raises KeyboardInterrupt for a signal, so one seen
// there came from user code and is dropped like any other failure.
#pragma once

#include <Python.h>

#include "errors.hpp"
#include "ref.hpp"
#include "unwind.hpp"

namespace host {

// Interpreter lock held, a Python error set.
inline void drop_failure() {
  bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
  PyErr_Clear();
  if (interrupt && on_main_thread()) PyErr_SetInterrupt();
}

// Calls `callable(arg)` and drops its result or its failure. Interpreter lock
// held; a thread shut out by finalization meanwhile parks inside the call.
inline void call_dropping_failure(PyObject* callable, PyObject* arg) {
  Ref result = park_if_shut_out([&] { return Ref::steal(PyObject_CallOneArg(callable, arg)); });
  if (!result) drop_failure();
}

}  // namespace host
