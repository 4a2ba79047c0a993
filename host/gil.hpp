// Interpreter-lock guards and lock-released waits.
//
// Lock order everywhere: interpreter lock first, then a subsystem mutex. A
// thread that holds the interpreter lock never blocks on a mutex whose holder
// may need the interpreter lock: it tries the mutex first and, on contention,
// waits with the interpreter lock released. A thread never takes the
// interpreter lock back while it holds a subsystem mutex: declare a
// `GilRelease` before the lock it scopes, never after, since destructors run
// in reverse. Builds with lock checks enforce both (mutex.hpp).
#pragma once

#include <Python.h>

#include <mutex>

#include "mutex.hpp"
#include "unwind.hpp"

namespace host {

#ifdef TIDEWIRE_LOCK_CHECKS
inline void check_gil_acquire() noexcept { lock_check::before_gil_acquire(); }
#else
inline void check_gil_acquire() noexcept {}
#endif

// PyEval_RestoreThread for code that saved the thread state itself (where a
// scoped GilRelease cannot be used); consults the lock check first.
inline void restore_thread(PyThreadState* saved) {
  check_gil_acquire();
  park_if_shut_out([saved] { PyEval_RestoreThread(saved); });
}

// Re-entrant acquisition for code that may or may not hold the lock already.
// Background threads must not use this directly: see `PythonEntry` in
// shutdown.hpp, which refuses once the interpreter is shutting down.
class GilGuard {
 public:
  GilGuard() noexcept : state_(ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  static PyGILState_STATE ensure() noexcept {
#ifdef TIDEWIRE_LOCK_CHECKS
    if (!lock_check::holds_gil()) check_gil_acquire();
#endif
    return park_if_shut_out([] { return PyGILState_Ensure(); });
  }
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope (the caller must hold it).
class GilRelease {
 public:
  GilRelease() noexcept : save_(PyEval_SaveThread()) {}
  ~GilRelease() { restore_thread(save_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

// Locks `m` while the caller holds the interpreter lock, without ever waiting
// for `m` with the interpreter lock held. The one place where a thread takes
// the interpreter lock back while holding a mutex of ours: every other thread
// that wants `m` with the interpreter lock held comes through here as well
// and gives the interpreter lock away while it waits, so nothing cycles.
inline void lock_holding_gil(Mutex& m) {
  if (m.try_lock()) return;
  PyThreadState* saved = PyEval_SaveThread();
  m.lock();
  park_if_shut_out([saved] { PyEval_RestoreThread(saved); });
}

// std::unique_lock counterpart of lock_holding_gil.
inline std::unique_lock<Mutex> unique_lock_holding_gil(Mutex& m) {
  lock_holding_gil(m);
  return std::unique_lock<Mutex>(m, std::adopt_lock);
}

// std::lock_guard counterpart of lock_holding_gil.
class LockHoldingGil {
 public:
  explicit LockHoldingGil(Mutex& m) : m_(m) { lock_holding_gil(m_); }
  ~LockHoldingGil() { m_.unlock(); }
  LockHoldingGil(const LockHoldingGil&) = delete;
  LockHoldingGil& operator=(const LockHoldingGil&) = delete;

 private:
  Mutex& m_;
};

}  // namespace host
