/*
 * Defines the FolderData record type and its FolderChangeType kinds. Every way of making a record
 * funnels into `build`, which boxes a FolderRecord in a new object: the constructor, the `now`
 * method, `from_dict` and `make_folder_data` for native callers. Argument and dict conversion
 * reuse the shared leading and trailing steps from watch, with the folder's two counts handled
 * between them. Any record still lacking a timestamp or sequence is stamped from the file-local
 * folder counter. `take_folder_sequence` and `make_folder_data` advance that same counter.
 */
#include "folder_record.hpp"

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"

namespace folder_watcher {
namespace {

using host::Ref;

// FOLDER_SEQUENCE. File records count on their own, so both start at 1.
platform::SequenceCounter g_folder_sequence;

// Traits for ChangeKindClass. kNames is listed in FolderKind's numeric order, so index 0 is
// "CREATED" and index 6 is "CONTENT".
struct FolderKinds {
  static constexpr const char* kClassName = "FolderChangeType";
  static constexpr const char* kQualifiedName = "tidewire.FolderChangeType";
  static constexpr const char* kDoc = "FolderChangeType(value)\n--\n\nA kind of change to a folder.";
  static constexpr const char* kNames[] = {"CREATED",   "DELETED", "RENAMED", "MOVED_IN",
                                           "MOVED_OUT", "ATTRIB",  "CONTENT"};
};
using FolderKindClass = watch::ChangeKindClass<FolderKinds>;
// Adding an enum value without a name, or a name without a value, stops the build here.
static_assert(FolderKindClass::kCount == kKindCount, "one name per folder kind");

// FolderData ------------------------------------------------------------------------

PyType_Spec* folder_data_spec();
host::LazyType folder_data_lazy(folder_data_spec());

// Callers must pass a FolderData; the box is read without a type check.
const FolderRecord& record_of(PyObject* self) { return watch::RecordGetters<FolderRecord>::of(self); }

Ref build(PyTypeObject* type, FolderRecord record) {
  return host::make_boxed<FolderRecord>(type, std::move(record));
}

// `file_count` and `child_folder_count` stand between the shared leading
// and trailing arguments.
Ref record_from_args(PyTypeObject* type, const watch::RecordArgs& a, PyObject* file_count,
                     PyObject* child_folder_count) {
  // Each conversion sets a Python error and returns an empty Ref on failure. Stamping comes last,
  // so a call that fails conversion draws no number from the folder counter.
  FolderRecord r;
  watch::MissingStamp missing;
  if (!watch::convert_leading_args(a, r)) return {};
  if (!watch::convert_count(file_count, "file_count", r.file_count)) return {};
  if (!watch::convert_count(child_folder_count, "child_folder_count", r.child_folder_count)) return {};
  if (!watch::convert_trailing_args(a, r, missing)) return {};
  watch::stamp_missing(r, missing, g_folder_sequence);
  return build(type, std::move(r));
}

// Only `path` is required; optional parameters the caller leaves out stay nullptr when they reach
// the converters.
Ref folder_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "FolderData",
      {host::required("path"), host::optional("old_path"), host::optional("change_type"),
       host::optional("file_count"), host::optional("child_folder_count"),
       host::optional("timestamp"), host::optional("sequence"), host::optional("tags"),
       host::optional("metadata")});
  watch::RecordArgs a;
  PyObject *file_count = nullptr, *child_folder_count = nullptr;
  if (!sig.parse_tuple(args, kwargs, a.path, a.old_path, a.change_type, file_count,
                       child_folder_count, a.timestamp, a.sequence, a.tags, a.metadata)) {
    return {};
  }
  return record_from_args(type, a, file_count, child_folder_count);
}

// The signature has no timestamp or sequence, so both are left for stamp_missing to fill. The
// first argument is ignored, and the result is always a plain FolderData.
Ref folder_data_now(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "now", {host::required("path"), host::optional("old_path"), host::optional("change_type"),
              host::optional("file_count"), host::optional("child_folder_count"),
              host::optional("tags"), host::optional("metadata")});
  watch::RecordArgs a;
  PyObject *file_count = nullptr, *child_folder_count = nullptr;
  if (!sig.parse(args, nargs, kwnames, a.path, a.old_path, a.change_type, file_count,
                 child_folder_count, a.tags, a.metadata)) {
    return {};
  }
  return record_from_args(folder_data_type(), a, file_count, child_folder_count);
}

// An unset count comes back as None, as the getset docs say.
Ref get_file_count(PyObject* self) { return watch::optional_u64(record_of(self).file_count); }
Ref get_child_folder_count(PyObject* self) {
  return watch::optional_u64(record_of(self).child_folder_count);
}

// Dictionary and JSON forms ---------------------------------------------------------

Ref to_dict(PyObject* self) {
  // The kind is written by its name, not its number. The && chain stops at the first failed put,
  // and the pending error is returned as an empty Ref.
  const FolderRecord& r = record_of(self);
  watch::DictForm form;
  bool ok = watch::put_leading_entries(form, r, folder_kind_name(r.change_type)) &&
            form.put("file_count", watch::optional_u64(r.file_count)) &&
            form.put("child_folder_count", watch::optional_u64(r.child_folder_count)) &&
            watch::put_trailing_entries(form, r);
  if (!ok) return {};
  return form.take();
}

// Counts are converted with a null argument name, unlike the constructor, which passes
// "file_count" and "child_folder_count".
Ref from_dict_impl(PyObject* dict) {
  if (!host::expect_dict(dict, "dict")) return {};
  FolderRecord r;
  watch::MissingStamp missing;
  watch::DictEntries entries(dict);
  if (!watch::read_leading_entries(entries, r)) return {};
  if (!entries.next("file_count") || !watch::convert_count(entries.value(), nullptr, r.file_count)) {
    return {};
  }
  if (!entries.next("child_folder_count") ||
      !watch::convert_count(entries.value(), nullptr, r.child_folder_count)) {
    return {};
  }
  if (!watch::read_trailing_entries(entries, r, missing)) return {};
  watch::stamp_missing(r, missing, g_folder_sequence);
  return build(folder_data_type(), std::move(r));
}

// Text form -------------------------------------------------------------------------

Ref folder_data_repr(PyObject* self) {
  const FolderRecord& r = record_of(self);
  std::string text = "FolderData(path=";
  watch::append_quoted(text, r.path.get());
  text += ", change_type=";
  text += folder_kind_name(r.change_type);
  text += ", seq=" + std::to_string(r.sequence) + ")";
  return host::from_string(text);
}

// The type has no GC flag, so boxed_dealloc only destroys the FolderRecord; nothing is traversed.
PyType_Slot folder_data_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<folder_data_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<FolderRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<folder_data_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<folder_data_repr>)},
    {Py_tp_getset, watch::record_getset<FolderRecord>(
                       "The folder the change concerns.",
                       {"file_count", host::getter<get_file_count>, nullptr,
                        "Files directly inside the folder, or None.", nullptr},
                       {"child_folder_count", host::getter<get_child_folder_count>, nullptr,
                        "Folders directly inside the folder, or None.", nullptr})},
    {Py_tp_methods, watch::record_methods<to_dict, from_dict_impl, folder_data_now>(
                        "now(path, old_path=None, change_type=..., file_count=None, "
                        "child_folder_count=None, tags=None, metadata=None)\n--\n\n"
                        "A record stamped with the current time and the next folder sequence number.")},
    {Py_tp_doc, const_cast<char*>(
                    "FolderData(path, old_path=None, change_type=..., file_count=None, "
                    "child_folder_count=None, timestamp=None, sequence=None, tags=None, "
                    "metadata=None)\n--\n\nOne change to a folder.")},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE makes FolderData final, so every instance has
// exactly this type and layout.
PyType_Spec* folder_data_spec() {
  static PyType_Spec type_spec = {"tidewire.FolderData", sizeof(host::Boxed<FolderRecord>), 0,
                             Py_TPFLAGS_DEFAULT, folder_data_slots};
  return &type_spec;
}

}  // namespace

const char* folder_kind_name(uint32_t kind) { return FolderKindClass::name(kind); }

PyTypeObject* folder_change_type_type() { return FolderKindClass::type(); }

PyTypeObject* folder_data_type() { return folder_data_lazy.get(); }

// Draws from the same counter that records without a sequence use, so numbers are never shared
// between the two paths.
uint64_t take_folder_sequence() { return g_folder_sequence.take(); }

// The default FolderRecord's kContent is overwritten and the counts stay empty. If the counter
// stands at 5, this record gets 5 and the next draw gets 6.
Ref make_folder_data(Ref path, Ref old_path, uint32_t kind, bool resync) {
  FolderRecord r;
  if (resync) r.metadata.emplace_back("origin", "resync");
  r.path = std::move(path);
  r.old_path = std::move(old_path);
  r.change_type = kind;
  r.timestamp = platform::epoch_seconds();
  r.sequence = g_folder_sequence.take();
  return build(folder_data_type(), std::move(r));
}

// A null type, from a failed creation, yields false instead of a crash.
bool is_folder_data(PyObject* obj) {
  PyTypeObject* type = folder_data_type();
  return type && PyObject_TypeCheck(obj, type);
}

const FolderRecord& folder_record(PyObject* folder_data) { return record_of(folder_data); }

}  // namespace folder_watcher
