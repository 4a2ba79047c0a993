/*
 * Matches a call's positional and keyword arguments to a Signature's parameter slots and raises
 * the interpreter's own TypeErrors. It handles both calling conventions the interpreter uses.
 * match and match_tuple copy positionals by index, hand each keyword to place_keyword and finish
 * with check_required. They all fill the same borrowed out array, which the caller must pass
 * zeroed with one entry per parameter.
 */
#include "args.hpp"

#include <cstring>

namespace host {

Signature::Signature(const char* function_name, std::initializer_list<Param> params)
    : name_(function_name), params_(params) {
  // Only the parameters before the first keyword-only one may be given by position: for required
  // a, optional b, keyword_only c the limit is 2.
  for (const Param& p : params_) {
    if (p.keyword_only) break;
    ++max_positional_;
  }
}

bool Signature::place_keyword(PyObject* key, PyObject* value, PyObject** out) const {
  const char* key_text = PyUnicode_AsUTF8(key);
  if (!key_text) return false;
  for (size_t i = 0; i < params_.size(); ++i) {
    if (std::strcmp(params_[i].name, key_text) != 0) continue;
    // A non-null slot means the value already came by position or by an earlier keyword, which is
    // how duplicates are caught.
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name_,
                   key_text);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", name_, key_text);
  return false;
}

static bool check_required(const char* name, const std::vector<Param>& params, PyObject** out) {
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].is_required && !out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", name,
                   params[i].name);
      return false;
    }
  }
  return true;
}

bool Signature::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** out, size_t n_out) const {
  (void)n_out;
  // Strips the offset flag vectorcall may set in nargs, leaving the plain count.
  nargs = PyVectorcall_NARGS(nargs);
  if (static_cast<size_t>(nargs) > max_positional_) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", name_,
                 max_positional_, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the vectorcall layout the keyword values follow the positionals in args, in kwnames
      // order.
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(name_, params_, out);
}

bool Signature::match_tuple(PyObject* args, PyObject* kwargs, PyObject** out,
                            size_t n_out) const {
  (void)n_out;
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<size_t>(nargs) > max_positional_) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", name_,
                 max_positional_, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value, out)) return false;
    }
  }
  return check_required(name_, params_, out);
}

bool no_arguments(const char* function_name, PyObject* args, PyObject* kwargs) {
  if ((args && PyTuple_GET_SIZE(args) > 0) || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments", function_name);
    return false;
  }
  return true;
}

}  // namespace host
