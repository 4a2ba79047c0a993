/*
 * Defines the FileChangeType enum class and the FileData type, whose instances box a FileRecord,
 * and owns the counter that numbers records. Records are made three ways: the constructor and now
 * go through record_from_args, from_dict reads a dictionary, and make_file_data builds one for
 * native callers. All three draw sequence numbers from g_sequence when none is supplied. to_dict
 * and from_dict handle fields in the same order (shared leading entries, is_directory, size, then
 * shared trailing entries), so a dictionary written by one reads back through the other.
 */
#include "file_record.hpp"

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/plain_convert.hpp"
#include "../../host/types.hpp"

namespace file_watcher {
namespace {

using host::Ref;

// Advanced by take_sequence, make_file_data and stamp_missing. Each take hands out the current
// number and moves on, so numbers rise in the order records are made.
platform::SequenceCounter g_sequence;

struct FileKinds {
  static constexpr const char* kClassName = "FileChangeType";
  static constexpr const char* kQualifiedName = "tidewire.FileChangeType";
  static constexpr const char* kDoc =
      "FileChangeType(value)\n--\n\nA kind of change to a file or directory.";
  // The order matches FileKind, so a kind value indexes its name: 3 gives RENAMED.
  static constexpr const char* kNames[] = {"CREATED", "MODIFIED", "DELETED", "RENAMED",
                                           "MOVED_IN", "MOVED_OUT", "ACCESS", "ATTRIB"};
};
using FileKindClass = watch::ChangeKindClass<FileKinds>;

// FileData ----------------------------------------------------------------------

PyType_Spec* file_data_spec();
host::LazyType file_data_lazy(file_data_spec());

const FileRecord& record_of(PyObject* self) { return watch::RecordGetters<FileRecord>::of(self); }

// Always builds the exact FileData type, unlike record_from_args, which uses whatever type it is
// given.
Ref build(FileRecord record) { return host::make_boxed<FileRecord>(file_data_type(), std::move(record)); }

// `is_directory` and `size` stand between the shared leading and trailing
// arguments.
Ref record_from_args(PyTypeObject* type, const watch::RecordArgs& a, PyObject* is_directory,
                     PyObject* size) {
  // Arguments are converted in this order: leading arguments, is_directory, size, trailing
  // arguments. The first bad argument in that order is the one reported, and an omitted
  // is_directory keeps false.
  FileRecord r;
  watch::MissingStamp missing;
  if (!watch::convert_leading_args(a, r)) return {};
  if (is_directory && !host::to_bool(is_directory, "is_directory", r.is_directory)) return {};
  if (!watch::convert_count(size, "size", r.size)) return {};
  if (!watch::convert_trailing_args(a, r, missing)) return {};
  // Fills whatever convert_trailing_args marked as missing, taking sequence numbers from
  // g_sequence.
  watch::stamp_missing(r, missing, g_sequence);
  return host::make_boxed<FileRecord>(type, std::move(r));
}

Ref file_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "FileData", {host::required("path"), host::optional("old_path"), host::optional("change_type"),
                   host::optional("is_directory"), host::optional("size"), host::optional("timestamp"),
                   host::optional("sequence"), host::optional("tags"), host::optional("metadata")});
  watch::RecordArgs a;
  PyObject *is_directory = nullptr, *size = nullptr;
  if (!sig.parse_tuple(args, kwargs, a.path, a.old_path, a.change_type, is_directory, size,
                       a.timestamp, a.sequence, a.tags, a.metadata)) {
    return {};
  }
  return record_from_args(type, a, is_directory, size);
}

// Takes no timestamp or sequence, so stamp_missing always gives the record the current time and
// the next sequence number. It always builds the exact FileData type.
Ref file_data_now(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "now", {host::required("path"), host::optional("old_path"), host::optional("change_type"),
              host::optional("is_directory"), host::optional("size"), host::optional("tags"),
              host::optional("metadata")});
  watch::RecordArgs a;
  PyObject *is_directory = nullptr, *size = nullptr;
  if (!sig.parse(args, nargs, kwnames, a.path, a.old_path, a.change_type, is_directory, size, a.tags,
                 a.metadata)) {
    return {};
  }
  return record_from_args(file_data_type(), a, is_directory, size);
}

Ref get_is_directory(PyObject* self) { return Ref::boolean(record_of(self).is_directory); }
// Through optional_u64, an empty size becomes None.
Ref get_size(PyObject* self) { return watch::optional_u64(record_of(self).size); }

// Dictionary and JSON forms -----------------------------------------------------

Ref to_dict(PyObject* self) {
  const FileRecord& r = record_of(self);
  watch::DictForm form;
  bool ok = watch::put_leading_entries(form, r, change_type_name(r.change_type)) &&
            form.put("is_directory", Ref::boolean(r.is_directory)) &&
            form.put("size", watch::optional_u64(r.size)) && watch::put_trailing_entries(form, r);
  if (!ok) return {};
  return form.take();
}

// Each entries.next call names the key expected at that point, in the same order to_dict writes
// them. A null is_directory value keeps false, and size is converted with no argument name.
Ref from_dict_impl(PyObject* dict) {
  if (!host::expect_dict(dict, "dict")) return {};
  FileRecord r;
  watch::MissingStamp missing;
  watch::DictEntries entries(dict);
  if (!watch::read_leading_entries(entries, r)) return {};
  if (!entries.next("is_directory")) return {};
  if (entries.value() && !host::plain_bool(entries.value(), r.is_directory)) return {};
  if (!entries.next("size") || !watch::convert_count(entries.value(), nullptr, r.size)) return {};
  if (!watch::read_trailing_entries(entries, r, missing)) return {};
  watch::stamp_missing(r, missing, g_sequence);
  return build(std::move(r));
}

// Text form ---------------------------------------------------------------------

Ref file_data_repr(PyObject* self) {
  const FileRecord& r = record_of(self);
  std::string text = "FileData(path=";
  watch::append_quoted(text, r.path.get());
  text += ", change_type=";
  text += change_type_name(r.change_type);
  text += ", is_directory=";
  text += r.is_directory ? "true" : "false";
  text += ", size=";
  text += r.size ? "Some(" + std::to_string(*r.size) + ")" : std::string("None");
  text += ", seq=" + std::to_string(r.sequence) + ")";
  return host::from_string(text);
}

// repr and str share file_data_repr. The getset and method tables come from the shared watch
// helpers, with this type's own entries added.
PyType_Slot file_data_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<file_data_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<FileRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<file_data_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<file_data_repr>)},
    {Py_tp_getset, watch::record_getset<FileRecord>(
                       "The path the change concerns.",
                       {"is_directory", host::getter<get_is_directory>, nullptr,
                        "Whether the path is a directory.", nullptr},
                       {"size", host::getter<get_size>, nullptr, "Size in bytes, or None.", nullptr})},
    {Py_tp_methods,
     watch::record_methods<to_dict, from_dict_impl, file_data_now>(
         "now(path, old_path=None, change_type=..., is_directory=False, size=None, tags=None, "
         "metadata=None)\n--\n\nA record stamped with the current time and the next sequence number.")},
    {Py_tp_doc, const_cast<char*>(
                    "FileData(path, old_path=None, change_type=..., is_directory=False, size=None, "
                    "timestamp=None, sequence=None, tags=None, metadata=None)\n--\n\n"
                    "One change to a file or directory.")},
    {0, nullptr},
};

PyType_Spec* file_data_spec() {
  static PyType_Spec type_spec = {"tidewire.FileData", sizeof(host::Boxed<FileRecord>), 0,
                             Py_TPFLAGS_DEFAULT, file_data_slots};
  return &type_spec;
}

}  // namespace

const char* change_type_name(uint32_t kind) { return FileKindClass::name(kind); }

PyTypeObject* file_change_type_type() { return FileKindClass::type(); }

PyTypeObject* file_data_type() { return file_data_lazy.get(); }

uint64_t take_sequence() { return g_sequence.take(); }

// The resync marker is the only metadata entry. The timestamp comes from the clock and the
// sequence from g_sequence at the moment of the call, and tags stay empty.
Ref make_file_data(Ref path, Ref old_path, uint32_t kind, bool is_directory,
                   std::optional<uint64_t> size, bool resync) {
  FileRecord r;
  if (resync) r.metadata.emplace_back("origin", "resync");
  r.path = std::move(path);
  r.old_path = std::move(old_path);
  r.change_type = kind;
  r.is_directory = is_directory;
  r.size = size;
  r.timestamp = platform::epoch_seconds();
  r.sequence = g_sequence.take();
  return build(std::move(r));
}

// Returns false, rather than failing, when the type could not be created. PyObject_TypeCheck also
// accepts subtypes.
bool is_file_data(PyObject* obj) {
  PyTypeObject* type = file_data_type();
  return type && PyObject_TypeCheck(obj, type);
}

const FileRecord& file_record(PyObject* file_data) { return record_of(file_data); }

}  // namespace file_watcher
