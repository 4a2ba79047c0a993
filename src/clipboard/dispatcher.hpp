// ClipboardDispatcher: polls the clipboard on a background thread, fingerprints
// what it reads, leaves out repeats and the system's own writes, and feeds
// records to a core PublishSubject. Python code cannot construct one; the
// clipboard subject and from_clipboard create it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../../host/ref.hpp"

namespace clipboard {

inline constexpr const char* kDefaultSelfSource = "tidewire:vantor";
inline constexpr uint64_t kSelfFilterCapacity = 32;

struct DispatcherOptions {
  std::string backend = "auto";       // accepted for compatibility, selects nothing
  host::Ref change_types;             // accepted and dropped
  std::vector<std::string> tags;
  bool filter_self = true;
  host::Ref self_filter;              // accepted and dropped
  double interval = 0.2;              // seconds
  std::optional<std::string> self_source;
  uint64_t self_filter_cap = kSelfFilterCapacity;
  host::Ref on_change_data;           // null when absent
};

// Converts the creation arguments shared by ClipSubject and from_clipboard;
// null or None slots keep the defaults. False with a TypeError naming the
// argument.
bool convert_dispatcher_options(PyObject* interval, PyObject* backend, PyObject* change_types,
                                PyObject* tags, PyObject* filter_self, PyObject* self_filter,
                                PyObject* self_source, PyObject* on_change_data,
                                DispatcherOptions& out);

PyTypeObject* dispatcher_type();
bool is_dispatcher(PyObject* obj);

// Native creation: a stopped dispatcher with its own PublishSubject.
host::Ref create_dispatcher(DispatcherOptions options);
// Starts polling (no-op when started). False with the error set.
bool start_dispatcher(PyObject* dispatcher);
void stop_dispatcher(PyObject* dispatcher);
bool dispatcher_running(PyObject* dispatcher);
// Borrowed: the dispatcher's PublishSubject.
PyObject* dispatcher_subject(PyObject* dispatcher);

// set_clipboard with Python arguments (null or None = absent); converts them
// with the binding layer's messages, writes text, records and emits. Returns
// the record.
host::Ref set_clipboard(PyObject* dispatcher, PyObject* content, PyObject* files,
                        PyObject* change_type, PyObject* source, PyObject* tags,
                        PyObject* metadata);

}  // namespace clipboard
