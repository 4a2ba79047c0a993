// Interpreter exit and background threads.
//
// Background threads of ours enter Python only through `PythonEntry`. At exit
// (an atexit hook installed by each module's init) the hook:
//   1. marks the process as closing, so no new PythonEntry succeeds;
//   2. runs every registered stop action (dispatchers, backends, pollers);
//   3. waits, with the interpreter lock released, until no thread of ours is
//      inside Python any more.
// After the hook returns no thread of ours touches Python again, which is what
// finalization needs. Checking a "finalizing" flag alone would be racy;
// counting entries before checking the flag is not.
//
// A thread that still asks for the interpreter lock once the interpreter
// finalizes (one of ours that outstayed the hook's deadline in a subscriber,
// or a Python daemon thread inside one of our calls) is shut out: 3.11 to
// 3.13 end it with a forced unwind, 3.14 leaves it hanging. We do not depend
// on which: every place where our code may ask for the lock back parks the
// thread right there (`park_if_shut_out`, unwind.hpp), so no destructor or
// guard of ours runs for it on any version.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>

#include "ref.hpp"

namespace host {

// Installs the exit hook once per process. Called from module init.
bool install_exit_hook();

// True once the exit hook has started (or the interpreter is finalizing).
bool interpreter_closing() noexcept;

// Work to stop at interpreter exit. The action runs with the interpreter lock
// held and must not wait for a thread that needs it. Returns a token for
// `forget_at_exit`, which a normal stop calls.
uint64_t stop_at_exit(std::function<void()> action);
void forget_at_exit(uint64_t token) noexcept;

// Takes the interpreter lock for a background thread, unless the interpreter
// is closing. Always check `ok()`; when false the thread must not touch any
// Python object and should wind down.
class PythonEntry {
 public:
  PythonEntry() noexcept;
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  bool ok_ = false;
  PyGILState_STATE state_{};
};

// Keeps this background thread's Python thread state between PythonEntry
// scopes, for a thread that enters Python again and again (a dispatch loop):
// without it every entry creates a thread state and frees it again, its
// frame stack mapped and unmapped each time. Holds no interpreter lock
// between entries. Dropped at the end of the scope, or left to the
// interpreter's own teardown once it is closing.
class KeptThreadState {
 public:
  KeptThreadState() noexcept;
  ~KeptThreadState();
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  bool kept_ = false;
  PyGILState_STATE state_{};
};

// For a thread inside a PythonEntry that will never return from where it is
// (parked for good deep in a foreign library's frames): gives up the
// interpreter lock if this thread holds it, and stops counting the thread as
// inside Python, so that interpreter exit does not wait for it. Its
// PythonEntry's destructor must never run afterwards.
void leave_python_for_good() noexcept;

// A Python reference that may be dropped on any thread: it takes the
// interpreter lock to release the object, and leaks it on purpose once the
// interpreter is closing (releasing it then would touch a dying interpreter).
class ThreadSafeRef {
 public:
  ThreadSafeRef() noexcept = default;
  explicit ThreadSafeRef(Ref ref) noexcept : obj_(ref.release()) {}
  ThreadSafeRef(const ThreadSafeRef&) = delete;
  ThreadSafeRef& operator=(const ThreadSafeRef&) = delete;
  ~ThreadSafeRef();
  PyObject* get() const noexcept { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

}  // namespace host
