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
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"
#include "../platform/walk.hpp"
#include "../watch/binding.hpp"
#include "file_dispatcher.hpp"
#include "file_record.hpp"
#include "../watch/sink.hpp"

namespace file_watcher {
namespace {

using host::Ref;

// What a sink item asks for.
struct WriteItem {
  // Always an exact str, so the record built from it holds a plain string even when the item
  // carried a str subclass.
  Ref path;  // exact str
  // An empty optional means the file is opened but nothing is written.
  std::optional<std::string> content;
  uint32_t kind = kCreated;
  // Decides how handle computes the reported size.
  enum class Form { file_data, sequence, dict, str } form = Form::str;
};

// Writes `content` (none: nothing) to `path`; I/O errors are ignored.
void write_file(const std::string& path, const std::optional<std::string>& content, bool append) {
  // A NUL would cut the path short at the system call and write elsewhere.
  if (!platform::usable_path(path)) return;
  // Outside append mode the file is truncated, so an item with no content still leaves an empty
  // file. The 0666 permissions are reduced by the process umask.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return;
  if (content) {
    const char* data = content->data();
    size_t left = content->size();
    // Partial writes advance the data pointer. An interrupted call is retried; any other error
    // stops the loop and leaves what was written so far.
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

// out is always engaged: a missing or non-str value yields empty text, so dict and sequence items
// always write something. Returns false only when a str fails to convert.
bool optional_text(PyObject* obj, std::optional<std::string>& out) {
  // Anything but a str counts as the empty text.
  out = std::string();
  if (!obj || !PyUnicode_Check(obj)) return true;
  std::string text;
  if (!host::plain_string(obj, text)) return false;
  out = std::move(text);
  return true;
}

// A str subclass is replaced by a fresh exact str with the same text.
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
    // An absent change_type means the mode default; one that is present but not a u32 means
    // CREATED, with the error cleared. Example: in append mode {"path": "a", "change_type": "x"}
    // gets kind 0.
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
    // Create mode overrides any kind given in a dict item.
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
    // A third element sets the kind if it converts; otherwise the mode default stands. Create mode
    // does not override the kind here.
    if (n > 2) {
      if (host::plain_u32(items[2], value)) out.kind = value;
      else PyErr_Clear();
    }
    return true;
  }
  // A bare str names a path with no content, so the file is truncated or created empty unless the
  // mode is append.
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

struct FileSink : watch::WatcherSink {
  static constexpr const char* kOperatorQualifiedName = "tidewire.WriteToFsOperator";
  static constexpr const char* kOperatorCallName = "WriteToFsOperator.__call__";
  static constexpr const char* kOperatorDoc = "Turns a source into a stream that writes each value to disk.";
  static constexpr const char* kObservableQualifiedName = "tidewire.WriteToFsObservable";
  static constexpr const char* kObservableDoc = "A source whose values are written to disk.";
  static constexpr const char* kSubscribeDoc =
      "subscribe($self, on_next)\n--\n\nSubscribes a writer to the source; on_next receives a FileData "
      "per written value.";
  static constexpr const char* kHandlerQualifiedName = "tidewire.WriteHandler";
  static constexpr const char* kHandlerCallName = "WriteHandler.__call__";
  static constexpr const char* kHandlerDoc = "Writes one value to disk and passes on a FileData.";

  // mode is compared as text. "create" makes CREATED the default kind, "append" appends, and any
  // other mode truncates with MODIFIED as the default kind.
  static Ref handle(const watch::SinkHandler& h, PyObject* item) {
    bool create_mode = h.settings.mode == "create";
    uint32_t mode_default = create_mode ? kCreated : kModified;
    WriteItem w;
    bool ignored = false;
    if (!read_item(item, mode_default, create_mode, w, ignored)) return {};
    if (ignored) return Ref::none();

    Py_ssize_t len = 0;
    // The path text is read back from the stored str; a failed UTF-8 encoding propagates as an
    // error before anything is written.
    const char* utf8 = PyUnicode_AsUTF8AndSize(w.path.get(), &len);
    if (!utf8) return {};
    std::string path(utf8, static_cast<size_t>(len));
    write_file(path, w.content, h.settings.mode == "append");

    uint64_t size = 0;
    // The reported size is the content length in bytes for dict and sequence items (content
    // "hello" gives 5) and 0 for a bare str. For a FileData it is the on-disk size after the
    // write, or 0 if stat fails.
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
    // The record passed on never has an old_path and always has is_directory false.
    Ref record = make_file_data(w.path, Ref(), w.kind, false, size);
    if (!record) return {};
    Ref on_next = h.on_next;  // a callback may drop the handler
    host::call_dropping_failure(on_next.get(), record.get());
    return Ref::none();
  }
};

// Module functions -----------------------------------------------------------------------

Ref from_filesystem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  watch::DispatcherArgs parsed;
  if (!watch::parse_dispatcher_fastargs("from_filesystem", args, nargs, kwnames, parsed)) return {};
  Ref dispatcher = new_file_dispatcher(std::move(parsed));
  if (!dispatcher) return {};
  watch::start_dispatcher(dispatcher.get());
  return Ref::steal(PyTuple_Pack(2, dispatcher.get(), dispatcher.get()));
}

// mode may be omitted, in which case make_sink_operator receives null.
Ref write_to_filesystem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("write_to_filesystem",
                                   {host::required("dispatcher"), host::optional("mode")});
  PyObject *dispatcher = nullptr, *mode_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, dispatcher, mode_obj)) return {};
  return watch::make_sink_operator<FileSink>(mode_obj, dispatcher);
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
