/*
 * Parses the arguments of the subjects' __exit__ and path-taking methods with host::Signature,
 * returning false when parsing or conversion fails.
 */
#include "subject_support.hpp"

#include "../../host/args.hpp"

namespace watch {

bool parse_exit_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "__exit__", {host::required("_exc_type"), host::required("_exc_val"), host::required("_tb")});
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  // The three values are parsed only to check the call's arguments and are then dropped.
  return sig.parse(args, nargs, kwnames, t, v, tb);
}

bool parse_path_arg(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::string& path) {
  // Not static, because the method name differs between callers, so it is built on each call.
  const host::Signature sig(method, {host::required("path")});
  PyObject* path_obj = nullptr;
  return sig.parse(args, nargs, kwnames, path_obj) && host::to_string(path_obj, "path", path);
}

}  // namespace watch
