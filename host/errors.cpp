/*
 * Translates between C++ exceptions and the Python error indicator and saves and restores pending
 * exceptions across interpreter versions. It also offers two helpers for paths that must not
 * raise: a main-thread test and a raw descriptor write.
 */
#include "errors.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <system_error>

namespace host {

void set_error_from_current_exception() noexcept {
  try {
    // Rethrowing the in-flight exception lets the catch order pick the most specific Python type;
    // PyError and overflow_error must stay ahead of the std::exception catch-all that would
    // otherwise take them.
    throw;
  } catch (const PyError& e) {
    PyErr_SetString(e.type, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::system_error& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown internal failure in native code");
  }
}

void ensure_error_set() noexcept {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

Ref raise(PyObject* type, const char* message) noexcept {
  PyErr_SetString(type, message);
  return Ref();
}

Ref raise_format(PyObject* type, const char* format, ...) noexcept {
  va_list vargs;
  va_start(vargs, format);
  PyErr_FormatV(type, format, vargs);
  va_end(vargs);
  return Ref();
}

Ref fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Nothing pending: a null Ref with no error set.
  if (!type) return Ref();
  PyErr_NormalizeException(&type, &value, &tb);
  // The traceback is attached to the value so the single returned object carries it, matching the
  // newer API.
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) noexcept {
  if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  // PyErr_Restore steals all three references, hence the new reference to the type; the traceback
  // getter already returns a new one.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                PyException_GetTraceback(value));
#endif
}

bool on_main_thread() noexcept {
  // No public C call answers this; threading knows the main thread (after a
  // fork from another thread too). Asked only on rare paths, so not cached.
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                       : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  // Any failure along the import, call or attribute chain is cleared and answered as not main.
  if (!ident) {
    PyErr_Clear();
    return false;
  }
  unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return value == PyThread_get_thread_ident();
}

void write_fd(int fd, const std::string& line) noexcept {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // A write interrupted by a signal is retried, and partial writes advance the pointer until
      // every byte is out; any other error gives up quietly.
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace host
