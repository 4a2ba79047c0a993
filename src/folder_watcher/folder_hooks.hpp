// A FolderObserver's callbacks and hooks, and how a record is routed to them.
//
// Every mutex here is taken with the interpreter lock held and never kept
// across a Python call or a reference drop (either may run arbitrary Python
// code, which may release the interpreter lock and let another thread ask
// for the same mutex).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "../../host/mutex.hpp"
#include "../../host/ref.hpp"
#include "folder_record.hpp"

namespace folder_watcher {

enum Callback : size_t {
  kOnCreated,
  kOnDeleted,
  kOnRenamed,
  kOnMovedIn,
  kOnMovedOut,
  kOnAttrib,
  kOnContent,
  kOnAny,
  kOnError,
  kCallbackCount,
};
static_assert(size_t{kOnCreated} == size_t{kCreated} && size_t{kOnContent} == size_t{kContent},
              "a kind's callback sits at the kind's number");

struct Hooks {
  host::Mutex mutex;
  // The constructor's callbacks: set once, changed only when the collector
  // clears the observer (with the interpreter lock held, like every read).
  std::array<host::Ref, kCallbackCount> callbacks;
  // Guarded by mutex.
  std::vector<host::Ref> global;
  std::unordered_map<uint32_t, std::vector<host::Ref>> by_kind;
};

// Calls the hooks for `fd`'s kind, the constructor's callback first; a
// failure goes to on_error or is dropped. False with the Python error set
// when `fd` names no kind and `missing_raises` is true.
bool route(const std::shared_ptr<Hooks>& hooks, PyObject* fd, bool missing_raises);

// add_hook / remove_hook kinds: a number, or a name in any case.
bool parse_change_type_arg(PyObject* value, uint32_t& kind);

// Whether remove_hook takes `a` and `b` for the same hook.
bool py_objs_equal(PyObject* a, PyObject* b);

}  // namespace folder_watcher
