#include "record_forms.hpp"

#include <cstdio>

#include "../../host/errors.hpp"
#include "py_util.hpp"
#include "utf8.hpp"

namespace keyboard_mouse {

platform::SequenceCounter& record_numbers() {
  static platform::SequenceCounter counter;
  return counter;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
          out += buffer;
        } else {
          out.append(text, start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

bool set_item(PyObject* dict, PyObject* key, Ref value) {
  return key && value && PyDict_SetItem(dict, key, value.get()) == 0;
}

Ref optional_string(const std::optional<std::string>& text) {
  return text ? host::from_string(*text) : Ref::none();
}

PyObject* lookup(PyObject* dict, PyObject* key, bool& failed) {
  if (!key) {
    failed = true;
    return nullptr;
  }
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (!found && PyErr_Occurred()) failed = true;
  return found;
}

Ref import_call(const char* module_name, const char* function, PyObject* arg) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) return {};
  return call_method(module.get(), function, arg);
}

bool expect_decoded_dict(PyObject* obj) {
  if (PyDict_Check(obj)) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(obj)->tp_name);
  return false;
}

bool expect_bytes(PyObject* obj, const char* arg) {
  return PyBytes_Check(obj) ? true : host::cannot_convert(arg, obj, "PyBytes");
}

void warn_untrusted(const char* class_name) {
  host::write_fd(2, std::string("[WARN] ") + class_name +
                        ".from_pickle: loading untrusted pickle data\n");
}

Ref to_json_of(Ref dict) {
  if (!dict) return {};
  return import_call("json", "dumps", dict.get());
}

Ref to_pickle_of(Ref dict) {
  if (!dict) return {};
  Ref bytes = import_call("pickle", "dumps", dict.get());
  if (bytes && !PyBytes_Check(bytes.get())) {
    return host::raise_format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'",
                              Py_TYPE(bytes.get())->tp_name);
  }
  return bytes;
}

}  // namespace keyboard_mouse
