// What the watchers' subjects and observers share.
//
// A subject wraps one dispatcher object (FileDispatcher, FolderDispatcher)
// and forwards to it; SubjectForwarding<DispatcherOf> gives those methods
// once, for a subject class that says how to find its dispatcher. The
// argument parsers below serve the subjects, observers and dispatchers
// alike.
#pragma once

#include <Python.h>

#include <exception>
#include <string>

#include "../../host/convert.hpp"
#include "../../host/ref.hpp"
#include "binding.hpp"

namespace watch {

// Parses __exit__(_exc_type, _exc_val, _tb); the values are not used.
bool parse_exit_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Parses `method(path)`, where path must be a str.
bool parse_path_arg(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::string& path);

template <PyObject* (*DispatcherOf)(PyObject* subject)>
struct SubjectForwarding {
  static DispatcherCore& core(PyObject* self) { return *dispatcher_of(DispatcherOf(self)).core; }

  static host::Ref start(PyObject* self) {
    core(self).start();
    return host::Ref::none();
  }

  static host::Ref stop(PyObject* self) {
    core(self).stop();
    return host::Ref::none();
  }

  static host::Ref add_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string path;
    if (!parse_path_arg("add_path", args, nargs, kwnames, path)) return {};
    core(self).add_path(path);
    return host::Ref::none();
  }

  static host::Ref remove_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    std::string path;
    if (!parse_path_arg("remove_path", args, nargs, kwnames, path)) return {};
    core(self).remove_path(path);
    return host::Ref::none();
  }

  static host::Ref enter(PyObject* self) {
    try {
      core(self).start();
    } catch (const std::exception&) {
      // A subject used as a context manager enters even when it cannot start.
    }
    return host::Ref::borrow(self);
  }

  static host::Ref exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_exit_args(args, nargs, kwnames)) return {};
    try {
      core(self).stop();
    } catch (const std::exception&) {
      // Leaving the block never fails on the dispatcher's account.
    }
    return host::Ref::boolean(false);
  }

  static host::Ref backend_name(PyObject* self) {
    return host::from_string(dispatcher_of(DispatcherOf(self)).backend_name);
  }
  static host::Ref dispatch_count(PyObject* self) { return host::from_u64(core(self).dispatch_count()); }
  static host::Ref error_count(PyObject* self) { return host::from_u64(core(self).error_count()); }
  static host::Ref is_running(PyObject* self) { return host::Ref::boolean(core(self).running()); }
};

}  // namespace watch
