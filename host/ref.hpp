// Owning handle for a Python object reference.
//
// A `Ref` owns exactly one strong reference; a raw `PyObject*` anywhere in a
// signature is borrowed. Failures are values: a null `Ref` means "the Python
// error indicator is set", never "no value".
#pragma once

#include <Python.h>

#include <utility>

namespace host {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  ~Ref() { Py_XDECREF(obj_); }

  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }

  // Takes over a new reference (the result of most C API calls).
  static Ref steal(PyObject* obj) noexcept {
    Ref r;
    r.obj_ = obj;
    return r;
  }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return steal(obj);
  }
  static Ref none() noexcept { return borrow(Py_None); }
  static Ref boolean(bool value) noexcept { return borrow(value ? Py_True : Py_False); }

  PyObject* get() const noexcept { return obj_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  void reset() noexcept { Py_CLEAR(obj_); }

 private:
  PyObject* obj_ = nullptr;
};

}  // namespace host
