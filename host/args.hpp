// Declarative argument matching for every Python-visible function and method.
//
//   static const host::Signature sig("subscribe",
//       {host::required("on_next"), host::optional("on_error"), host::optional("on_completed")});
//   PyObject *on_next, *on_error = nullptr, *on_completed = nullptr;
//   if (!sig.parse(args, nargs, kwnames, on_next, on_error, on_completed)) return {};
//
// `parse` only matches positional and keyword arguments to parameter slots and
// reports the host-style TypeErrors (missing, duplicate, unexpected, too many).
// Slots of absent optional parameters are left untouched, so the caller's
// initial value is the default. Values stay borrowed; converting them is the
// job of convert.hpp, whose messages name the argument.
#pragma once

#include <Python.h>

#include <array>
#include <initializer_list>
#include <vector>

namespace host {

struct Param {
  const char* name;
  bool is_required;
  bool keyword_only;
};

constexpr Param required(const char* name) { return {name, true, false}; }
constexpr Param optional(const char* name) { return {name, false, false}; }
constexpr Param keyword_only(const char* name) { return {name, false, true}; }

class Signature {
 public:
  Signature(const char* function_name, std::initializer_list<Param> params);

  // Vectorcall / METH_FASTCALL | METH_KEYWORDS form.
  template <class... Slots>
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots&... slots) const {
    std::array<PyObject*, sizeof...(Slots)> found{};
    if (!match(args, nargs, kwnames, found.data(), found.size())) return false;
    size_t i = 0;
    ((found[i] ? (slots = found[i], ++i) : ++i), ...);
    return true;
  }

  // tp_new / tp_init / tp_call form (a tuple and an optional dict).
  template <class... Slots>
  bool parse_tuple(PyObject* args, PyObject* kwargs, Slots&... slots) const {
    std::array<PyObject*, sizeof...(Slots)> found{};
    if (!match_tuple(args, kwargs, found.data(), found.size())) return false;
    size_t i = 0;
    ((found[i] ? (slots = found[i], ++i) : ++i), ...);
    return true;
  }

  const char* name() const { return name_; }

 private:
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
             size_t n_out) const;
  bool match_tuple(PyObject* args, PyObject* kwargs, PyObject** out, size_t n_out) const;
  bool place_keyword(PyObject* key, PyObject* value, PyObject** out) const;

  const char* name_;
  std::vector<Param> params_;
  size_t max_positional_ = 0;
};

// Refuses any argument (for `f()` methods registered with METH_NOARGS this is
// done by the interpreter; this helper serves tp_new/tp_init of classes whose
// constructor takes none).
bool no_arguments(const char* function_name, PyObject* args, PyObject* kwargs);

}  // namespace host
