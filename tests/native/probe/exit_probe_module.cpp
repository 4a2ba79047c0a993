// A test-only extension: starts a native thread of ours that feeds a Python
// object's on_next in a loop, entering Python through the same exit machinery
// every background thread of the library uses. Lets the tests check that a
// script ending with such a thread running exits cleanly.
//
// It is always built with the lock checks (host/mutex.hpp) and breaks the
// interpreter-lock rule on request, so the tests see the check fire.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "../../../host/args.hpp"
#include "../../../host/gil.hpp"
#include "../../../host/mutex.hpp"
#include "../../../host/shutdown.hpp"
#include "../../../host/types.hpp"

namespace {

using host::Ref;

void feed(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<host::ThreadSafeRef> target) {
  try {
    for (long i = 0; !stop->load(); ++i) {
      {
        host::PythonEntry entry;
        if (!entry.ok()) break;
        Ref result = Ref::steal(PyObject_CallMethod(target->get(), "on_next", "l", i));
        if (!result) PyErr_Clear();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } catch (...) {
    host::continue_forced_unwind();
  }
}

Ref start_feeding(PyObject*, PyObject* target) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ref = std::make_shared<host::ThreadSafeRef>(Ref::borrow(target));
  host::stop_at_exit([stop] { stop->store(true); });
  std::thread(feed, stop, ref).detach();
  return Ref::none();
}

host::Mutex& probe_mutex() {
  static host::Mutex* m = new host::Mutex();
  return *m;
}

// Takes the mutex with the interpreter lock released, then takes the
// interpreter lock back while still holding it.
Ref take_gil_holding_mutex(PyObject*) {
  {
    host::GilRelease released;
    probe_mutex().lock();
  }
  probe_mutex().unlock();
  return Ref::none();
}

// Waits for the mutex with the interpreter lock held.
Ref lock_mutex_holding_gil(PyObject*) {
  probe_mutex().lock();
  probe_mutex().unlock();
  return Ref::none();
}

// The sanctioned way: a native thread holds the mutex for a while, and
// lock_holding_gil waits for it with the interpreter lock released.
Ref lock_holding_gil_contended(PyObject*) {
  std::atomic<bool> held{false};
  std::thread holder([&held] {
    std::lock_guard<host::Mutex> lock(probe_mutex());
    held.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  {
    host::GilRelease released;
    while (!held.load()) std::this_thread::yield();
  }
  host::lock_holding_gil(probe_mutex());
  probe_mutex().unlock();
  {
    host::GilRelease released;
    holder.join();
  }
  return Ref::none();
}

PyMethodDef probe_methods[] = {
    {"take_gil_holding_mutex", host::cfunc(host::noargs<take_gil_holding_mutex>), METH_NOARGS,
     "take_gil_holding_mutex()\n--\n\nBreaks the lock rule: the interpreter lock is taken "
     "while holding a mutex."},
    {"lock_mutex_holding_gil", host::cfunc(host::noargs<lock_mutex_holding_gil>), METH_NOARGS,
     "lock_mutex_holding_gil()\n--\n\nBreaks the lock rule: a mutex is waited for while "
     "holding the interpreter lock."},
    {"lock_holding_gil_contended", host::cfunc(host::noargs<lock_holding_gil_contended>),
     METH_NOARGS,
     "lock_holding_gil_contended()\n--\n\nTakes a contended mutex through lock_holding_gil."},
    {"start_feeding", host::cfunc(host::onearg<start_feeding>), METH_O,
     "start_feeding(target)\n--\n\nFeeds target.on_next from a native thread until exit."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_tidewire_exit_probe", "", -1, probe_methods,
                         nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tidewire_exit_probe() {
  if (!host::install_exit_hook()) return nullptr;
  return PyModule_Create(&probe_def);
}
