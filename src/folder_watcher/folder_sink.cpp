// The folder source and the folder sink.
//
// The sink's handler (its classes are source_support/sink_classes.hpp's) creates
// or deletes one folder per value and passes on a FolderData for what it
// did. Disk failures are silent and pass nothing on.
#include "folder_sink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/gil.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"
#include "../platform/walk.hpp"
#include "folder_record.hpp"
#include "folder_subject.hpp"
#include "../watch/sink.hpp"

namespace folder_watcher {
namespace {

using host::Ref;

// Compared byte for byte: "Delete" is a create mode.
bool is_delete_mode(const std::string& mode) { return mode == "delete" || mode == "remove"; }

// Disk work, with the interpreter lock released ------------------------------------

bool create_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // 0o777 before the umask
  if (ec) return false;
  // create_directories reports success for an existing path of any kind in
  // some cases; only a folder at the path is a success.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool delete_folder(const std::string& path) {
  if (rmdir(path.c_str()) == 0) return true;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  // A link is removed itself, never what it points at; a regular file is
  // not a folder and stays.
  if (S_ISLNK(st.st_mode)) return unlink(path.c_str()) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow links inside the tree
  return !ec;
}

// WriteFolderHandler ------------------------------------------------------------------

// What an item names: a path (a str object, possibly empty) and maybe a kind.
struct Target {
  Ref path;
  std::optional<uint32_t> kind;
};

bool read_item(PyObject* item, Target& out) {
  if (is_folder_data(item)) {
    const FolderRecord& r = folder_record(item);
    out.path = r.path;
    out.kind = r.change_type;
    return true;
  }
  if (PyDict_Check(item)) {
    Ref key = Ref::steal(PyUnicode_FromString("path"));
    if (!key) return false;
    PyObject* path = PyDict_GetItemWithError(item, key.get());
    if (!path && PyErr_Occurred()) return false;
    if (path && PyUnicode_Check(path)) out.path = Ref::borrow(path);
    key = Ref::steal(PyUnicode_FromString("change_type"));
    if (!key) return false;
    PyObject* kind = PyDict_GetItemWithError(item, key.get());
    if (!kind && PyErr_Occurred()) return false;
    if (kind) {
      Ref held = Ref::borrow(kind);
      uint32_t value = 0;
      if (host::to_u32(held.get(), "change_type", value)) {
        out.kind = value;
      } else {
        PyErr_Clear();
        out.kind = 0;  // present but not a kind number
      }
    }
    return true;
  }
  if (PyUnicode_Check(item)) out.path = Ref::borrow(item);
  return true;
}

Ref handle_item(const watch::SinkHandler& state, PyObject* item) {
  Ref held = Ref::borrow(item);
  Target target;
  if (!read_item(item, target)) return {};
  if (!target.path || PyUnicode_GET_LENGTH(target.path.get()) == 0) return Ref::none();

  // The file system's own encoding, so names that came from it as str
  // (undecodable bytes as surrogate escapes) name the same folder again.
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(target.path.get()));
  if (!encoded) {
    PyErr_Clear();  // a path the system cannot name: nothing happens
    return Ref::none();
  }
  std::string path(PyBytes_AS_STRING(encoded.get()),
                   static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (!platform::usable_path(path)) return Ref::none();

  bool deleting = is_delete_mode(state.settings.mode);
  bool done;
  {
    host::GilRelease released;  // a large tree takes a while to remove
    done = deleting ? delete_folder(path) : create_folder(path);
  }
  if (!done) return Ref::none();

  uint32_t kind = deleting ? kDeleted : kCreated;
  if (target.kind && (*target.kind == kCreated || *target.kind == kDeleted)) kind = *target.kind;
  Ref path_str = PyUnicode_CheckExact(target.path.get())
                     ? target.path
                     : Ref::steal(PyUnicode_FromObject(target.path.get()));
  if (!path_str) return {};
  Ref record = make_folder_data(std::move(path_str), Ref(), kind);
  if (!record) return {};
  Ref on_next = state.on_next;  // a callback may drop the handler
  host::call_dropping_failure(on_next.get(), record.get());
  return Ref::none();
}

struct FolderSink : watch::WatcherSink {
  static constexpr const char* kOperatorQualifiedName = "tidewire.WriteToFolderOperator";
  static constexpr const char* kOperatorCallName = "WriteToFolderOperator.__call__";
  static constexpr const char* kOperatorDoc = "Applied to a source, gives the folder sink's observable.";
  static constexpr const char* kObservableQualifiedName = "tidewire.WriteToFolderObservable";
  static constexpr const char* kObservableDoc = "A source whose values create or delete folders.";
  static constexpr const char* kSubscribeDoc =
      "subscribe($self, on_next)\n--\n\nSubscribes a folder-writing handler to the source; returns "
      "what the source's subscribe returned.";
  static constexpr const char* kHandlerQualifiedName = "tidewire.WriteFolderHandler";
  static constexpr const char* kHandlerCallName = "WriteFolderHandler.__call__";
  static constexpr const char* kHandlerDoc = "Creates or deletes the folder each value names.";

  static Ref handle(const watch::SinkHandler& handler, PyObject* item) { return handle_item(handler, item); }
};

// Module functions ----------------------------------------------------------------------

Ref from_foldersystem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "from_foldersystem", {host::optional("paths"), host::optional("backend"),
                            host::optional("change_types"), host::optional("tags"),
                            host::optional("interval"), host::optional("auto_start")});
  PyObject *paths = nullptr, *backend = nullptr, *change_types = nullptr, *tags = nullptr,
           *interval = nullptr, *auto_start = nullptr;
  if (!sig.parse(args, nargs, kwnames, paths, backend, change_types, tags, interval, auto_start)) {
    return {};
  }
  Ref subject = build_folder_subject(paths, backend, change_types, tags, "tags", interval, auto_start);
  if (!subject) return {};
  return Ref::steal(PyTuple_Pack(2, subject.get(), subject.get()));
}

Ref write_to_foldersystem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("write_to_foldersystem",
                                   {host::optional("dispatcher"), host::optional("mode")});
  PyObject *dispatcher = nullptr, *mode_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, dispatcher, mode_obj)) return {};
  return watch::make_sink_operator<FolderSink>(mode_obj, dispatcher ? dispatcher : Py_None);
}

}  // namespace

PyMethodDef from_foldersystem_def = {
    "from_foldersystem", host::cfunc(host::fastcall<from_foldersystem>), METH_FASTCALL | METH_KEYWORDS,
    "from_foldersystem(paths=None, backend=\"auto\", change_types=None, tags=None, interval=0.5, "
    "auto_start=True)\n--\n\n"
    "Builds a FolderSubject (started unless auto_start is False) and returns it twice, as a "
    "2-tuple."};

PyMethodDef write_to_foldersystem_def = {
    "write_to_foldersystem", host::cfunc(host::fastcall<write_to_foldersystem>),
    METH_FASTCALL | METH_KEYWORDS,
    "write_to_foldersystem(dispatcher=None, mode=\"create\")\n--\n\n"
    "An operator whose values create folders, or delete them in mode \"delete\" or \"remove\", "
    "passing on a FolderData for each success."};

}  // namespace folder_watcher
