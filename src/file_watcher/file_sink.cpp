// from_filesystem (the source) and write_to_filesystem (the sink) with the
// sink's three callable classes.
#include "file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/plain_convert.hpp"
#include "../../host/types.hpp"
#include "../platform/walk.hpp"
#include "file_dispatcher.hpp"
#include "file_record.hpp"

namespace file_watcher {
namespace {

using host::Ref;

struct OperatorState {
  std::string mode;
  Ref dispatcher;  // kept, never used
};
struct ObservableState {
  std::string mode;
  Ref source;
};
struct HandlerState {
  std::string mode;
  Ref on_next;
};

PyType_Spec* operator_spec();
PyType_Spec* observable_spec();
PyType_Spec* handler_spec();
host::LazyType operator_lazy(operator_spec());
host::LazyType observable_lazy(observable_spec());
host::LazyType handler_lazy(handler_spec());

// What a sink item asks for.
struct WriteItem {
  Ref path;  // exact str
  std::optional<std::string> content;
  uint32_t kind = kCreated;
  enum class Form { file_data, sequence, dict, str } form = Form::str;
};

// Writes `content` (none: nothing) to `path`; I/O errors are ignored.
void write_file(const std::string& path, const std::optional<std::string>& content, bool append) {
  // A NUL would cut the path short at the system call and write elsewhere.
  if (!platform::usable_path(path)) return;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return;
  if (content) {
    const char* data = content->data();
    size_t left = content->size();
    while (left > 0) {
      ssize_t n = write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  close(fd);
}

bool optional_text(PyObject* obj, std::optional<std::string>& out) {
  // Anything but a str counts as the empty text.
  out = std::string();
  if (!obj || !PyUnicode_Check(obj)) return true;
  std::string text;
  if (!host::plain_string(obj, text)) return false;
  out = std::move(text);
  return true;
}

bool exact_str(PyObject* obj, Ref& out) {
  std::string text;
  if (!host::plain_string(obj, text)) return false;
  out = PyUnicode_CheckExact(obj) ? Ref::borrow(obj) : host::from_string(text);
  return static_cast<bool>(out);
}

// Reads an item; false with an error set, or `ignored` for forms that
// write nothing.
bool read_item(PyObject* item, uint32_t mode_default, bool create_mode, WriteItem& out, bool& ignored) {
  ignored = false;
  if (is_file_data(item)) {
    const FileRecord& r = file_record(item);
    out.form = WriteItem::Form::file_data;
    out.path = r.path;
    out.kind = r.change_type;
    return true;
  }
  if (PyDict_Check(item)) {
    out.form = WriteItem::Form::dict;
    PyObject* path = PyDict_GetItemString(item, "path");  // borrowed
    if (path) {
      if (!exact_str(path, out.path)) return false;
    } else {
      out.path = Ref::steal(PyUnicode_FromStringAndSize("", 0));
      if (!out.path) return false;
    }
    if (!optional_text(PyDict_GetItemString(item, "content"), out.content)) return false;
    PyObject* kind = PyDict_GetItemString(item, "change_type");
    if (!kind) {
      out.kind = mode_default;
    } else {
      uint32_t value = 0;
      if (host::plain_u32(kind, value)) {
        out.kind = value;
      } else {
        PyErr_Clear();
        out.kind = kCreated;
      }
    }
    if (create_mode) out.kind = kCreated;
    return true;
  }
  if ((PyTuple_Check(item) || PyList_Check(item)) && PySequence_Size(item) >= 2) {
    out.form = WriteItem::Form::sequence;
    Ref seq = Ref::steal(PySequence_Fast(item, "expected a sequence"));
    if (!seq) return false;
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (!exact_str(items[0], out.path)) return false;
    if (!optional_text(items[1], out.content)) return false;
    out.kind = mode_default;
    uint32_t value = 0;
    if (n > 2) {
      if (host::plain_u32(items[2], value)) out.kind = value;
      else PyErr_Clear();
    }
    return true;
  }
  if (PyUnicode_Check(item)) {
    out.form = WriteItem::Form::str;
    if (!exact_str(item, out.path)) return false;
    out.kind = mode_default;
    return true;
  }
  ignored = true;
  return true;
}

// WriteHandler ------------------------------------------------------------------------

PyObject* handler_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return host::guarded([&]() -> Ref {
           static const host::Signature sig("WriteHandler.__call__", {host::required("item")});
           PyObject* item = nullptr;
           if (!sig.parse_tuple(args, kwargs, item)) return {};
           HandlerState& h = host::native<HandlerState>(self);
           bool create_mode = h.mode == "create";
           uint32_t mode_default = create_mode ? kCreated : kModified;
           WriteItem w;
           bool ignored = false;
           if (!read_item(item, mode_default, create_mode, w, ignored)) return {};
           if (ignored) return Ref::none();

           Py_ssize_t len = 0;
           const char* utf8 = PyUnicode_AsUTF8AndSize(w.path.get(), &len);
           if (!utf8) return {};
           std::string path(utf8, static_cast<size_t>(len));
           write_file(path, w.content, h.mode == "append");

           uint64_t size = 0;
           switch (w.form) {
             case WriteItem::Form::dict:
             case WriteItem::Form::sequence:
               size = w.content ? w.content->size() : 0;
               break;
             case WriteItem::Form::str:
               size = 0;
               break;
             case WriteItem::Form::file_data: {
               struct stat st;
               if (platform::usable_path(path) && stat(path.c_str(), &st) == 0) {
                 size = static_cast<uint64_t>(st.st_size);
               }
               break;
             }
           }
           Ref record = make_file_data(w.path, Ref(), w.kind, false, size);
           if (!record) return {};
           Ref on_next = h.on_next;  // our own reference for the call
           Ref result = Ref::steal(PyObject_CallOneArg(on_next.get(), record.get()));
           if (!result) PyErr_Clear();
           return Ref::none();
         })
      .release();
}

// WriteToFsObservable -------------------------------------------------------------------

Ref observable_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("on_next")});
  PyObject* on_next = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next)) return {};
  ObservableState& o = host::native<ObservableState>(self);
  Ref handler = host::make_boxed<HandlerState>(handler_lazy.get(),
                                               HandlerState{o.mode, Ref::borrow(on_next)});
  if (!handler) return {};
  return Ref::steal(PyObject_CallMethod(o.source.get(), "subscribe", "O", handler.get()));
}

// WriteToFsOperator ---------------------------------------------------------------------

PyObject* operator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return host::guarded([&]() -> Ref {
           static const host::Signature sig("WriteToFsOperator.__call__", {host::required("source")});
           PyObject* source = nullptr;
           if (!sig.parse_tuple(args, kwargs, source)) return {};
           OperatorState& op = host::native<OperatorState>(self);
           return host::make_boxed<ObservableState>(observable_lazy.get(),
                                                    ObservableState{op.mode, Ref::borrow(source)});
         })
      .release();
}

PyType_Slot operator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<OperatorState>)},
    {Py_tp_call, reinterpret_cast<void*>(operator_call)},
    {Py_tp_doc, const_cast<char*>("Turns a source into a stream that writes each value to disk.")},
    {0, nullptr},
};

PyMethodDef observable_methods[] = {
    {"subscribe", host::cfunc(host::fastcall<observable_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, on_next)\n--\n\nSubscribes a writer to the source; on_next receives a FileData "
     "per written value."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot observable_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<ObservableState>)},
    {Py_tp_methods, observable_methods},
    {Py_tp_doc, const_cast<char*>("A source whose values are written to disk.")},
    {0, nullptr},
};

PyType_Slot handler_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<HandlerState>)},
    {Py_tp_call, reinterpret_cast<void*>(handler_call)},
    {Py_tp_doc, const_cast<char*>("Writes one value to disk and passes on a FileData.")},
    {0, nullptr},
};

PyType_Spec* operator_spec() {
  static PyType_Spec spec = {"tidewire.WriteToFsOperator", sizeof(host::Boxed<OperatorState>), 0,
                             Py_TPFLAGS_DEFAULT, operator_slots};
  return &spec;
}
PyType_Spec* observable_spec() {
  static PyType_Spec spec = {"tidewire.WriteToFsObservable", sizeof(host::Boxed<ObservableState>), 0,
                             Py_TPFLAGS_DEFAULT, observable_slots};
  return &spec;
}
PyType_Spec* handler_spec() {
  static PyType_Spec spec = {"tidewire.WriteHandler", sizeof(host::Boxed<HandlerState>), 0,
                             Py_TPFLAGS_DEFAULT, handler_slots};
  return &spec;
}

// Module functions -----------------------------------------------------------------------

Ref from_filesystem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  watch::DispatcherArgs parsed;
  if (!watch::parse_dispatcher_fastargs("from_filesystem", args, nargs, kwnames, parsed)) return {};
  Ref dispatcher = new_file_dispatcher(std::move(parsed));
  if (!dispatcher) return {};
  Ref started = Ref::steal(PyObject_CallMethod(dispatcher.get(), "start", nullptr));
  if (!started) return {};
  return Ref::steal(PyTuple_Pack(2, dispatcher.get(), dispatcher.get()));
}

Ref write_to_filesystem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("write_to_filesystem",
                                   {host::required("dispatcher"), host::optional("mode")});
  PyObject *dispatcher = nullptr, *mode_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, dispatcher, mode_obj)) return {};
  std::string mode = "create";
  if (mode_obj && !host::to_string(mode_obj, "mode", mode)) return {};
  return host::make_boxed<OperatorState>(operator_lazy.get(),
                                         OperatorState{std::move(mode), Ref::borrow(dispatcher)});
}

}  // namespace

PyMethodDef from_filesystem_def = {
    "from_filesystem", host::cfunc(host::fastcall<from_filesystem>), METH_FASTCALL | METH_KEYWORDS,
    "from_filesystem(paths=None, backend=\"auto\", change_types=None, interval=0.5)\n--\n\n"
    "Builds and starts a FileDispatcher; returns it twice, as a (source, dispatcher) pair."};

PyMethodDef write_to_filesystem_def = {
    "write_to_filesystem", host::cfunc(host::fastcall<write_to_filesystem>),
    METH_FASTCALL | METH_KEYWORDS,
    "write_to_filesystem(dispatcher, mode=\"create\")\n--\n\n"
    "An operator that writes each value of a stream to disk and passes on a FileData."};

}  // namespace file_watcher
