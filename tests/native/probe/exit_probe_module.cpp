// A test-only extension: starts a native thread of ours that feeds a Python
// object's on_next in a loop, entering Python through the same exit machinery
// every background thread of the library uses. Lets the tests check that a
// script ending with such a thread running exits cleanly.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "../../../host/args.hpp"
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

PyMethodDef probe_methods[] = {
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
