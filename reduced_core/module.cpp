// PyInit_brooklet: builds the module once per process. brooklet is compiled
// from its own sources plus the binding layer, into its own file; it shares
// no type object, state or thread with tidewire.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "../host/errors.hpp"
#include "../host/types.hpp"
#include "stream.hpp"

namespace {

using host::Ref;

bool add_brooklet_classes_to_module(PyObject* module) {
  PyTypeObject* (*const types[])() = {
      brooklet::subscription_type,           brooklet::observable_type,
      brooklet::publish_subject_type,        brooklet::behavior_subject_type,
      brooklet::replay_subject_type,         brooklet::current_thread_scheduler_type,
      brooklet::immediate_scheduler_type,    brooklet::async_scheduler_type,
      brooklet::thread_pool_scheduler_type,
  };
  for (auto type : types) {
    if (!host::add_type(module, type())) return false;
  }
  return true;
}

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "brooklet", "", -1, nullptr,
                          nullptr,               nullptr,    nullptr, nullptr};
// The type objects are process-wide, so the module is too: one interpreter
// only, and the built module is handed out again on a second init call.
std::atomic<int64_t> interpreter_id{-1};
PyObject* built = nullptr;  // strong, kept for the life of the process

Ref initialise() {
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) return {};
  int64_t expected = -1;
  if (!interpreter_id.compare_exchange_strong(expected, current) && expected != current) {
    return host::raise(PyExc_ImportError,
                       "brooklet cannot be loaded more than once per process "
                       "(sub-interpreters are not supported)");
  }
  if (built) return Ref::borrow(built);
  Ref module = Ref::steal(PyModule_Create(&definition));
  if (!module) return {};
  if (!add_brooklet_classes_to_module(module.get())) {
    host::ensure_error_set();
    return {};
  }
  built = Ref(module).release();
  return module;
}

}  // namespace

PyMODINIT_FUNC PyInit_brooklet() { return host::guarded([] { return initialise(); }).release(); }
