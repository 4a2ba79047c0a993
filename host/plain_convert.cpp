/*
 * Runs the argument converters under a placeholder argument name, then strips that name's prefix
 * from their TypeError. This way, values taken from containers report the converter's bare text.
 */
#include "plain_convert.hpp"

#include <cstring>
#include <string>

#include "convert.hpp"
#include "errors.hpp"

namespace host {
namespace {
constexpr const char* kPlaceholder = "\x01value";
}

bool strip_argument_name(const char* arg_name, bool ok) {
  if (ok) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  // The pending exception is taken out so its text can be inspected; it is either restored
  // untouched or replaced below.
  Ref exc = fetch_exception();
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  if (!text) return false;
  const char* message = PyUnicode_AsUTF8(text.get());
  if (!message) return false;
  std::string prefix = std::string("argument '") + arg_name + "': ";
  // Any TypeError not starting with this prefix is put back unchanged; other exception types
  // returned earlier without being touched.
  if (std::strncmp(message, prefix.c_str(), prefix.size()) != 0) {
    restore_exception(std::move(exc));
    return false;
  }
  // message points into text, which is still alive here; the new TypeError keeps only the part
  // after the prefix.
  PyErr_SetString(PyExc_TypeError, message + prefix.size());
  return false;
}

bool plain_string(PyObject* obj, std::string& out) {
  return strip_argument_name(kPlaceholder, to_string(obj, kPlaceholder, out));
}
bool plain_u32(PyObject* obj, uint32_t& out) {
  return strip_argument_name(kPlaceholder, to_u32(obj, kPlaceholder, out));
}
bool plain_u64(PyObject* obj, uint64_t& out) {
  return strip_argument_name(kPlaceholder, to_u64(obj, kPlaceholder, out));
}
bool plain_f64(PyObject* obj, double& out) {
  return strip_argument_name(kPlaceholder, to_f64(obj, kPlaceholder, out));
}
bool plain_bool(PyObject* obj, bool& out) {
  return strip_argument_name(kPlaceholder, to_bool(obj, kPlaceholder, out));
}
bool plain_string_list(PyObject* obj, std::vector<std::string>& out) {
  return strip_argument_name(kPlaceholder, to_string_list(obj, kPlaceholder, out));
}
bool plain_expect_dict(PyObject* obj) {
  return strip_argument_name(kPlaceholder, expect_dict(obj, kPlaceholder));
}

}  // namespace host
