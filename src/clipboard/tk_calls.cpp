/*
 * Helpers that the clipboard thread uses to talk to tkinter. They classify Tk error text, read a
 * pending exception's message without clearing it, and call methods looked up by name. They also
 * read typed selections such as TIMESTAMP and recognise Tk's hex rendering of unknown property
 * types. Two of them cut the Tk root loose from tkinter's default root and from traceback frames
 * that still refer to it.
 */
#include "tk_calls.hpp"

#include <cctype>

#include "../../host/quiet_call.hpp"

namespace clipboard::io::tk {

using host::Ref;

bool is_no_text_message(const std::string& message) {
  // A plain substring test, so any message containing the fragment counts, whatever text surrounds
  // it.
  return message.find("selection doesn't exist or form") != std::string::npos;
}

bool is_too_large_message(const std::string& message) {
  return message.find("selection property too large") != std::string::npos;
}

std::string pending_message() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetched and then restored, so the caller's exception is still set afterwards. If str() or
  // UTF-8 conversion fails, only that new error is cleared and the result is empty.
  PyErr_Fetch(&type, &value, &tb);
  std::string text;
  if (value) {
    Ref str = Ref::steal(PyObject_Str(value));
    const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (utf8) text = utf8;
    if (!utf8) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return text;
}

Ref call0(PyObject* obj, const char* name) {
  return Ref::steal(PyObject_CallMethod(obj, name, nullptr));
}

Ref call1(PyObject* obj, const char* name, PyObject* arg) {
  Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!method) return {};
  return Ref::steal(PyObject_CallOneArg(method.get(), arg));
}

Ref clipboard_get(PyObject* root, const char* type) {
  Ref method = Ref::steal(PyObject_GetAttrString(root, "clipboard_get"));
  if (!method) return {};
  // Builds {"type": type}, so ownership_stamp becomes root.clipboard_get(type="TIMESTAMP").
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s}", "type", type));
  if (!kwargs) return {};
  Ref args = Ref::steal(PyTuple_New(0));
  if (!args) return {};
  return Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
}

Ref ownership_stamp(PyObject* root) { return clipboard_get(root, "TIMESTAMP"); }

// Every word must be "0x", at least one hex digit and a single trailing space. For example, "0x89
// 0x50 " passes, while "0x89 0x50" (no final space), "0x 0x50 " and "0x" fail.
bool looks_like_tk_hex(PyObject* str) {
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &size);
  if (!p || size < 3) return false;
  const char* end = p + size;
  while (p < end) {
    if (end - p < 3 || p[0] != '0' || p[1] != 'x') return false;
    p += 2;
    const char* digits = p;
    while (p < end && std::isxdigit(static_cast<unsigned char>(*p))) ++p;
    if (p == digits || p == end || *p != ' ') return false;
    ++p;
  }
  return true;
}

void forget_default_root(PyObject* tkinter, PyObject* root) {
  Ref current = Ref::steal(PyObject_GetAttrString(tkinter, "_default_root"));
  if (current && current.get() == root) {
    // A failed lookup and a failed reset are both swallowed. The unconditional drop below also
    // clears the getattr error.
    if (PyObject_SetAttrString(tkinter, "_default_root", Py_None) < 0) host::drop_failure();
  }
  host::drop_failure();
}

void clear_traceback_frames(PyObject* exc) {
  Ref traceback = Ref::steal(PyImport_ImportModule("traceback"));
  if (!traceback) {
    host::drop_failure();
    return;
  }
  Ref current = Ref::borrow(exc);
  // Follows the context, or the cause when there is no context, for at most 16 links, which also
  // bounds a cyclic chain.
  for (int depth = 0; current && depth < 16; ++depth) {
    Ref tb = Ref::steal(PyException_GetTraceback(current.get()));
    // clear_frames' result is discarded and any failure is dropped, so one bad traceback does not
    // stop the walk.
    if (tb) Ref done = call1(traceback.get(), "clear_frames", tb.get());
    host::drop_failure();
    Ref next = Ref::steal(PyException_GetContext(current.get()));
    if (!next) next = Ref::steal(PyException_GetCause(current.get()));
    current = std::move(next);
  }
}

}  // namespace clipboard::io::tk
