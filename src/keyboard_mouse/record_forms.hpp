// What KeyData and MouseData share: their record numbering, the quoting of
// their text form and the dict, JSON and pickle conversions around their
// to_dict / from_dict.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/ref.hpp"
#include "../platform/clock.hpp"

namespace keyboard_mouse {

// One numbering for key and mouse records, process-wide, so records built on
// a consumer thread and on Python threads at the same moment never share one.
platform::SequenceCounter& record_numbers();

// The text form's quoting: backslash before a double quote or a backslash,
// \t \r \n for those three, \u{hex} for other control characters.
std::string quoted(const std::string& text);

// The dict keys, made and interned once per key: building them on every
// to_dict / from_dict call cost more than all the rest of the call. Kept for
// the life of the process; only touched with the interpreter lock held.
#define DICT_KEY(text)                                  \
  ([]() -> PyObject* {                                  \
    static PyObject* key = nullptr;                     \
    if (!key) key = PyUnicode_InternFromString(text);   \
    return key;                                         \
  }())

bool set_item(PyObject* dict, PyObject* key, host::Ref value);
host::Ref optional_string(const std::optional<std::string>& text);

// A key of a dict given to from_dict: borrowed, null when missing (with no
// error set) or on a lookup failure (error set).
PyObject* lookup(PyObject* dict, PyObject* key, bool& failed);

host::Ref import_call(const char* module_name, const char* function, PyObject* arg);
bool expect_decoded_dict(PyObject* obj);
bool expect_bytes(PyObject* obj, const char* arg);
void warn_untrusted(const char* class_name);

// json.dumps / pickle.dumps of a to_dict result (null passes through).
host::Ref to_json_of(host::Ref dict);
host::Ref to_pickle_of(host::Ref dict);

using host::Ref;

template <Ref (*FromDict)(PyObject*)>
Ref from_json_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_json", {host::required("s")});
  PyObject* text = nullptr;
  if (!sig.parse(args, nargs, kwnames, text)) return {};
  if (!PyUnicode_Check(text)) {
    host::cannot_convert("s", text, "PyString");
    return {};
  }
  Ref decoded = import_call("json", "loads", text);
  if (!decoded || !expect_decoded_dict(decoded.get())) return {};
  return FromDict(decoded.get());
}

template <Ref (*FromDict)(PyObject*)>
Ref from_pickle_impl(const char* class_name, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static const host::Signature sig("from_pickle",
                                   {host::required("data"), host::optional("trusted")});
  PyObject *data = nullptr, *trusted_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, data, trusted_obj)) return {};
  bool trusted = false;
  if (!expect_bytes(data, "data")) return {};
  if (trusted_obj && !host::to_bool(trusted_obj, "trusted", trusted)) return {};
  if (!trusted) warn_untrusted(class_name);
  Ref loaded = import_call("pickle", "loads", data);
  if (!loaded || !expect_decoded_dict(loaded.get())) return {};
  return FromDict(loaded.get());
}

}  // namespace keyboard_mouse
