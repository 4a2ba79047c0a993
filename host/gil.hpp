// Interpreter-lock guards and lock-released waits.
//
// Lock order everywhere: interpreter lock first, then a subsystem mutex. A
// thread that holds the interpreter lock never blocks on a mutex whose holder
// may need the interpreter lock: it tries the mutex first and, on contention,
// waits with the interpreter lock released.
#pragma once

#include <Python.h>

#include <mutex>

#include "unwind.hpp"

namespace host {

// Re-entrant acquisition for code that may or may not hold the lock already.
// Background threads must not use this directly: see `PythonEntry` in
// shutdown.hpp, which refuses once the interpreter is shutting down.
class GilGuard {
 public:
  GilGuard() noexcept : state_(park_if_shut_out([] { return PyGILState_Ensure(); })) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope (the caller must hold it).
class GilRelease {
 public:
  GilRelease() noexcept : save_(PyEval_SaveThread()) {}
  ~GilRelease() {
    park_if_shut_out([this] { PyEval_RestoreThread(save_); });
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

// Locks `m` while the caller holds the interpreter lock, without ever waiting
// for `m` with the interpreter lock held.
template <class Mutex>
void lock_holding_gil(Mutex& m) {
  if (m.try_lock()) return;
  GilRelease released;
  m.lock();
}

// std::unique_lock counterpart of lock_holding_gil.
template <class Mutex>
std::unique_lock<Mutex> unique_lock_holding_gil(Mutex& m) {
  lock_holding_gil(m);
  return std::unique_lock<Mutex>(m, std::adopt_lock);
}

}  // namespace host
