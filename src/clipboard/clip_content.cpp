/*
 * Converts record content between ClipContent and Python objects. Byte-like input becomes raw
 * bytes and str becomes UTF-8 text, while bytes go back out as a list of ints. read_byte_sequence
 * decides what counts as bytes, and content_from_python runs it before the str check.
 */
#include "clip_content.hpp"

#include "../../host/convert.hpp"

namespace clipboard {

using host::Ref;

bool read_byte_sequence(PyObject* obj, std::string& out) {
  // A str is also a sequence, so it is excluded first and left for the text path.
  if (PyUnicode_Check(obj)) return false;
  if (PyBytes_Check(obj)) {
    out.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out.assign(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    return true;
  }
  if (!PySequence_Check(obj)) return false;
  // Any other sequence is turned into a list or tuple; a failure here counts as "not bytes".
  Ref seq = Ref::steal(PySequence_Fast(obj, ""));
  if (!seq) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::string bytes;
  bytes.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyIndex_Check(item)) return false;
    Ref index = Ref::steal(PyNumber_Index(item));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(index.get(), &overflow);
    // Each item must be an integer from 0 to 255: [72, 105] gives "Hi", while a single 256 or -1
    // rejects the whole sequence and leaves out unchanged.
    if (overflow || value < 0 || value > 255) {
      PyErr_Clear();
      return false;
    }
    bytes.push_back(static_cast<char>(value));
  }
  out = std::move(bytes);
  return true;
}

Ref content_to_python(const ClipContent& content) {
  switch (content.kind) {
    case ClipContent::Kind::none:
      return Ref::none();
    case ClipContent::Kind::text:
      return host::from_string(content.data);
    case ClipContent::Kind::bytes: {
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(content.data.size())));
      if (!list) return {};
      // The unsigned char cast makes byte 0xff read as 255, not -1.
      for (size_t i = 0; i < content.data.size(); ++i) {
        // Small ints are cached by the interpreter: this cannot fail.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        PyLong_FromLong(static_cast<unsigned char>(content.data[i])));
      }
      return list;
    }
  }
  return Ref::none();
}

// Construction rule for content: None / bytes-like / str, anything else none.
// Returns false only for a str that cannot be encoded (error set).
bool content_from_python(PyObject* obj, ClipContent& out) {
  out = ClipContent{};
  // A null pointer or None gives empty content and success.
  if (!obj || obj == Py_None) return true;
  std::string bytes;
  // Bytes are tried before str; an object of any other type passes both checks and stays none.
  if (read_byte_sequence(obj, bytes)) {
    out = ClipContent::bytes(std::move(bytes));
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (!host::to_string(obj, "content", text)) return false;
    out = ClipContent::text(std::move(text));
  }
  return true;
}

Ref string_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    Ref item = host::from_string(items[i]);
    if (!item) return {};
    // PyList_SET_ITEM takes over the reference, hence release().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace clipboard
