// The three init entry points of the main extension file. The interpreter
// picks one by the name it imports the file under, so this one file serves
// `tidewire`, `tidewire_file_watcher` and `tidewire_folder_watcher`.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "../host/errors.hpp"
#include "../host/shutdown.hpp"
#include "../host/types.hpp"
#include "core/async_iterator.hpp"
#include "core/observable.hpp"
#include "core/schedulers.hpp"
#include "core/subject.hpp"
#include "registration.hpp"

namespace {

using host::Ref;

// A module definition plus what single-phase initialisation must remember:
// the module once built, and the interpreter that built it. m_size is 0, not
// -1, so that the interpreter calls the entry point again on every import
// instead of copying a cached module dict into another interpreter; the entry
// point then answers with the module it built, or refuses a second interpreter.
struct ModuleEntry {
  PyModuleDef def;
  bool (*initialise)(PyObject* module);
  std::atomic<int64_t> interpreter_id{-1};
  PyObject* built = nullptr;  // strong, kept for the life of the process
};

bool add_core_classes_to_module(PyObject* module) {
  PyTypeObject* (*const types[])() = {
      core::subscription_type,          core::observable_type,
      core::publish_subject_type,       core::behavior_subject_type,
      core::replay_subject_type,        core::current_thread_scheduler_type,
      core::thread_pool_scheduler_type, core::async_scheduler_type,
      core::immediate_scheduler_type,
  };
  for (auto type : types) {
    if (!host::add_type(module, type())) return false;
  }
  return true;
}

bool add_tidewire_to_module(PyObject* module) {
  // The core's own function follows its classes; every source's names stay
  // together, the folder watcher's last.
  return add_core_classes_to_module(module) && core::add_async_iteration_to_module(module) &&
         add_file_watcher_to_module(module) && register_clipboard_module(module) &&
         register_keyboard_mouse_module(module) && add_folder_watcher_to_module(module);
}

ModuleEntry main_entry{{PyModuleDef_HEAD_INIT, "tidewire", "", 0, nullptr, nullptr, nullptr,
                        nullptr, nullptr},
                       add_tidewire_to_module};
ModuleEntry file_entry{{PyModuleDef_HEAD_INIT, "tidewire_file_watcher", "", 0, nullptr, nullptr,
                        nullptr, nullptr, nullptr},
                       add_file_watcher_to_module};
ModuleEntry folder_entry{{PyModuleDef_HEAD_INIT, "tidewire_folder_watcher", "", 0, nullptr,
                          nullptr, nullptr, nullptr, nullptr},
                         add_folder_watcher_to_module};

Ref initialise(ModuleEntry& entry) {
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) return {};
  int64_t expected = -1;
  if (!entry.interpreter_id.compare_exchange_strong(expected, current) && expected != current) {
    return host::raise(PyExc_ImportError,
                       "tidewire modules cannot be loaded more than once per process "
                       "(sub-interpreters are not supported)");
  }
  if (entry.built) return Ref::borrow(entry.built);
  if (!host::install_exit_hook()) return {};
  Ref module = Ref::steal(PyModule_Create(&entry.def));
  if (!module) return {};
  if (!entry.initialise(module.get())) {
    host::ensure_error_set();
    return {};
  }
  entry.built = Ref(module).release();
  return module;
}

PyObject* init_entry(ModuleEntry& entry) {
  return host::guarded([&] { return initialise(entry); }).release();
}

}  // namespace

PyMODINIT_FUNC PyInit_tidewire() { return init_entry(main_entry); }
PyMODINIT_FUNC PyInit_tidewire_file_watcher() { return init_entry(file_entry); }
PyMODINIT_FUNC PyInit_tidewire_folder_watcher() { return init_entry(folder_entry); }
