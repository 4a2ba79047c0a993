// Error reporting between native code and the interpreter.
//
// Every Python-visible entry point runs its body through `guarded`, so no C++
// exception ever unwinds into the interpreter. The one exception that must pass
// is the forced unwind (`abi::__forced_unwind`): the interpreter ends a thread
// that asks for the interpreter lock during finalization by unwinding it, and
// swallowing that unwind aborts the process.
#pragma once

#include <Python.h>


#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ref.hpp"
#include "unwind.hpp"

namespace host {

// Thrown by native code that wants a specific Python exception type.
struct PyError : std::runtime_error {
  PyObject* type;
  PyError(PyObject* type_, const std::string& message) : std::runtime_error(message), type(type_) {}
};

// Sets the Python error indicator from the exception in flight. Call only
// inside a catch block.
void set_error_from_current_exception() noexcept;

// After a C API call reported failure: make sure an exception is set. A call
// that failed without setting one gets the interpreter's own SystemError text.
void ensure_error_set() noexcept;

// Returns a null Ref after raising `type(message)`: `return host::raise(...)`.
Ref raise(PyObject* type, const char* message) noexcept;
Ref raise_format(PyObject* type, const char* format, ...) noexcept;

// Takes the pending Python exception (normalised) or null when none is set.
Ref fetch_exception() noexcept;
// Restores an exception previously fetched with fetch_exception.
void restore_exception(Ref exc) noexcept;

// Whether the calling thread is the interpreter's main thread, the only one
// that signal handlers run on. Holds the lock; leaves no error set.
bool on_main_thread() noexcept;

// Writes straight to file descriptor 1 or 2, bypassing sys.stdout/sys.stderr.
void write_fd(int fd, const std::string& line) noexcept;

// Runs `body` and turns any C++ exception into a Python exception. Not
// noexcept on purpose: a forced unwind must be able to pass through. `body`
// returns a `Ref` (null = error set), a `bool` (false = error set) or an int
// status (-1 = error set), matching the slot being implemented.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (...) {
    continue_forced_unwind();  // swallowing a thread's forced unwind aborts the process
    set_error_from_current_exception();
  }
  if constexpr (std::is_same_v<Result, Ref>) {
    return Ref();
  } else if constexpr (std::is_same_v<Result, PyObject*>) {
    return nullptr;
  } else if constexpr (std::is_same_v<Result, bool>) {
    return false;
  } else if constexpr (std::is_integral_v<Result>) {
    return static_cast<Result>(-1);
  } else {
    static_assert(std::is_void_v<Result>, "unsupported guarded result");
  }
}

}  // namespace host
