// The Python surface shared by the filesystem dispatchers.
//
// A dispatcher class and its subscription-handle class differ between
// watchers only in their names, docstrings and policy; their instance
// layouts, argument parsing, methods and getters are the ones below. A new
// watcher writes two PyType_Specs:
//
//   {Py_tp_new, newfunc<my_dispatcher_new>},            // parse_dispatcher_args + new_dispatcher
//   {Py_tp_dealloc, boxed_dealloc<watch::DispatcherObject>},
//   {Py_tp_methods, watch::dispatcher_methods},
//   {Py_tp_getset, watch::dispatcher_getset},
//
//   {Py_tp_new, host::no_constructor},
//   {Py_tp_dealloc, boxed_dealloc<watch::HandleObject>},
//   {Py_tp_methods, watch::handle_methods},
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "../../host/ref.hpp"
#include "watch_dispatcher.hpp"

namespace watch {

struct DispatcherObject {
  std::string backend_name;  // "native" or "polling"
  uint64_t interval_ms = 500;
  std::shared_ptr<DispatcherCore> core;
  PyTypeObject* (*handle_type)() = nullptr;  // the class subscribe() returns
};

// Removes exactly its own subscriber, by id, on the first dispose().
struct HandleObject {
  std::shared_ptr<DispatcherCore> core;
  uint64_t subscriber_id = 0;
  std::atomic<bool> disposed{false};

  HandleObject(std::shared_ptr<DispatcherCore> c, uint64_t id) : core(std::move(c)), subscriber_id(id) {}
};

struct DispatcherArgs {
  std::vector<std::string> paths;
  std::string backend = "auto";
  std::optional<std::unordered_set<uint32_t>> change_types;
  double interval = 0.5;
};

// Parses "(paths=None, backend=\"auto\", change_types=None, interval=0.5)";
// `function_name` appears in arity errors.
bool parse_dispatcher_args(const char* function_name, PyObject* args, PyObject* kwargs,
                           DispatcherArgs& out);
// Same, for METH_FASTCALL functions (from_filesystem and friends).
bool parse_dispatcher_fastargs(const char* function_name, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, DispatcherArgs& out);

// max(seconds, 0.01) in whole milliseconds, truncated (NaN counts as the floor).
uint64_t interval_to_ms(double seconds);

// "polling" when asked for exactly; otherwise "native" when an inotify
// instance can be created here, else "polling". The probe instance is
// closed at once.
std::string choose_backend(const std::string& requested);

// A stopped dispatcher object of `type`.
host::Ref new_dispatcher(PyTypeObject* type, DispatcherArgs args,
                         std::shared_ptr<const WatchPolicy> policy, PyTypeObject* (*handle_type)());

DispatcherObject& dispatcher_of(PyObject* self);

extern PyMethodDef dispatcher_methods[];
extern PyGetSetDef dispatcher_getset[];
extern PyMethodDef handle_methods[];

}  // namespace watch
