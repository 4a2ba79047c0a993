// What the watchers' record classes share.
//
// FileData and FolderData, and their change-kind classes, differ only in
// their names, their kind lists and a few fields of their own (a file's
// directory flag and size; a folder's counts). Everything else lives here
// once:
//   - ChangeKindClass<Kinds>: the whole change-kind class, from a small
//     struct naming the class and its kinds;
//   - RecordFields: the fields every record has, which a watcher's record
//     extends, and SequenceCounter for its sequence numbers;
//   - the conversions of those fields from constructor arguments and from
//     the dict form, their dict form, their getters, the JSON methods and
//     the quoting used by the text form.
// A watcher's own fields sit between the leading fields (path, old_path,
// change_type) and the trailing ones (timestamp, sequence, tags, metadata)
// in every argument list and dict form, so the helpers come in leading and
// trailing halves and the watcher converts its own fields in between; that
// keeps the order in which a bad argument is reported.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/ref.hpp"
#include "../../host/types.hpp"

namespace watch {

// Change-kind classes ----------------------------------------------------------

// Registers the class attributes KIND_NAME = number on `type`.
bool set_kind_attributes(PyTypeObject* type, const char* const* names, uint32_t count);

// One watcher's change-kind class: an int-like value compared by number.
// `Kinds` names it:
//   static constexpr const char* kClassName = "FileChangeType";
//   static constexpr const char* kQualifiedName = "tidewire.FileChangeType";
//   static constexpr const char* kDoc = "FileChangeType(value)\n--\n\n...";
//   static constexpr const char* kNames[] = {"CREATED", ...};  // by number
template <class Kinds>
class ChangeKindClass {
 public:
  static constexpr uint32_t kCount = static_cast<uint32_t>(std::size(Kinds::kNames));

  // The kind's name, "UNKNOWN" past the last kind.
  static const char* name(uint32_t kind) { return kind < kCount ? Kinds::kNames[kind] : "UNKNOWN"; }

  // The class, with its kind attributes, built on first use.
  static PyTypeObject* type() {
    static PyTypeObject* ready = nullptr;
    if (ready) return ready;
    PyTypeObject* built = lazy().get();
    if (!built || !set_kind_attributes(built, Kinds::kNames, kCount)) return nullptr;
    ready = built;
    return ready;
  }

 private:
  struct Value {
    uint32_t kind;
  };

  static uint32_t kind_of(PyObject* self) { return host::native<Value>(self).kind; }

  static host::Ref construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const host::Signature sig(Kinds::kClassName, {host::required("value")});
    PyObject* value = nullptr;
    if (!sig.parse_tuple(args, kwargs, value)) return {};
    uint32_t kind = 0;
    if (!host::to_u32(value, "value", kind)) return {};
    return host::make_boxed<Value>(type, Value{kind});
  }

  static PyObject* as_int(PyObject* self) { return PyLong_FromUnsignedLong(kind_of(self)); }

  static host::Ref str(PyObject* self) {
    return host::Ref::steal(PyUnicode_FromString(name(kind_of(self))));
  }

  static host::Ref repr(PyObject* self) {
    uint32_t kind = kind_of(self);
    return host::Ref::steal(PyUnicode_FromFormat("%s.%s(%lu)", Kinds::kClassName, name(kind),
                                                 static_cast<unsigned long>(kind)));
  }

  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool equal = false;
    uint32_t other_value = 0;
    if (host::to_u32(other, "other", other_value)) {
      equal = other_value == kind_of(self);
    } else {
      PyErr_Clear();  // anything that is not a kind compares unequal, never raises
      if (lazy().is(other)) equal = kind_of(other) == kind_of(self);
    }
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
  }

  static PyType_Spec* type_spec() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(host::newfunc<construct>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<Value>)},
        {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<str>)},
        {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<repr>)},
        {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_nb_int, reinterpret_cast<void*>(as_int)},
        {Py_tp_doc, const_cast<char*>(Kinds::kDoc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {Kinds::kQualifiedName, sizeof(host::Boxed<Value>), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    return &type_spec;
  }

  static host::LazyType& lazy() {
    static host::LazyType lazy(type_spec());
    return lazy;
  }
};

// Record fields ------------------------------------------------------------------

// The fields every record has. Paths are kept as Python str objects: a
// record is read far more often than it is built.
struct RecordFields {
  host::Ref path;      // exact str
  host::Ref old_path;  // exact str, or null
  uint32_t change_type = 0;
  double timestamp = 0.0;
  uint64_t sequence = 0;
  std::vector<std::string> tags;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// A process-wide record counter; each watcher has its own, starting at 1.
class SequenceCounter {
 public:
  // The current number; the counter moves on.
  uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> next_{1};
};

// Seconds since the Unix epoch; 0.0 for a clock set before it.
double timestamp_now();

// Conversions ----------------------------------------------------------------------
// `arg` names the argument in errors; null for values read out of a dict,
// whose errors name no argument.

// A str as an exact str (a subclass becomes a plain str).
bool convert_str(PyObject* obj, const char* arg, host::Ref& out);
// Absent or None: null.
bool convert_optional_str(PyObject* obj, const char* arg, host::Ref& out);
// Absent or None: left as it is.
bool convert_count(PyObject* obj, const char* arg, std::optional<uint64_t>& out);
// A dict of str to str, in the dict's order.
bool convert_metadata(PyObject* obj, const char* arg,
                      std::vector<std::pair<std::string, std::string>>& out);

// A record constructor's arguments that every record takes; null: not
// given (now() never gives timestamp and sequence).
struct RecordArgs {
  PyObject* path = nullptr;
  PyObject* old_path = nullptr;
  PyObject* change_type = nullptr;
  PyObject* timestamp = nullptr;
  PyObject* sequence = nullptr;
  PyObject* tags = nullptr;
  PyObject* metadata = nullptr;
};

// Which of timestamp and sequence the caller left to the defaults.
struct MissingStamp {
  bool timestamp = true;
  bool sequence = true;
};

// path, old_path and change_type.
bool convert_leading_args(const RecordArgs& args, RecordFields& out);
// timestamp, sequence, tags and metadata (None counts as absent).
bool convert_trailing_args(const RecordArgs& args, RecordFields& out, MissingStamp& missing);
// Fills in what the caller left out. Called last, so a refused argument
// takes no sequence number.
void stamp_missing(RecordFields& record, const MissingStamp& missing, SequenceCounter& sequence);

// The dict form, read entry by entry in the form's order.
class DictEntries {
 public:
  explicit DictEntries(PyObject* dict) : dict_(dict) {}
  // Looks `key` up; false with the error set. value() is then the entry, or
  // null when it is missing. The entry is held, since a conversion may run
  // Python code that changes the dict.
  bool next(const char* key);
  PyObject* value() const { return value_.get(); }

 private:
  PyObject* dict_;
  host::Ref value_;
};

// path (missing: the empty str), old_path and change_type.
bool read_leading_entries(DictEntries& entries, RecordFields& out);
// timestamp, sequence, tags and metadata.
bool read_trailing_entries(DictEntries& entries, RecordFields& out, MissingStamp& missing);

// Python values ----------------------------------------------------------------------

host::Ref optional_u64(const std::optional<uint64_t>& value);
host::Ref tags_list(const RecordFields& record);
host::Ref metadata_dict(const RecordFields& record);

// Builds the dict form in its fixed key order.
class DictForm {
 public:
  DictForm() : dict_(host::Ref::steal(PyDict_New())) {}
  // False with the error set; a null `value` is a failure already raised.
  bool put(const char* key, host::Ref value);
  host::Ref take() { return std::move(dict_); }

 private:
  host::Ref dict_;
};

// path, old_path, change_type and change_type_name (`kind_name`).
bool put_leading_entries(DictForm& form, const RecordFields& record, const char* kind_name);
// timestamp, sequence, tags and metadata.
bool put_trailing_entries(DictForm& form, const RecordFields& record);

// The JSON text of a dict.
host::Ref dumps_json(PyObject* dict);
// from_dict(dict) and from_json(s): the parsed argument handed to `read`.
host::Ref from_dict_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         host::Ref (*read)(PyObject* dict));
host::Ref from_json_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         host::Ref (*read)(PyObject* dict));

// The record methods every record class has, for method tables.
template <host::Ref (*ToDict)(PyObject*)>
host::Ref to_json_method(PyObject* self) {
  host::Ref dict = ToDict(self);
  if (!dict) return {};
  return dumps_json(dict.get());
}
template <host::Ref (*Read)(PyObject*)>
host::Ref from_dict_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_dict_call(args, nargs, kwnames, Read);
}
template <host::Ref (*Read)(PyObject*)>
host::Ref from_json_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_json_call(args, nargs, kwnames, Read);
}

// Getters of the shared fields, for a record class whose instances box a
// `Record` (derived from RecordFields).
template <class Record>
struct RecordGetters {
  static const Record& of(PyObject* self) { return host::native<Record>(self); }
  static host::Ref path(PyObject* self) { return of(self).path; }
  static host::Ref old_path(PyObject* self) {
    const Record& r = of(self);
    return r.old_path ? r.old_path : host::Ref::none();
  }
  static host::Ref change_type(PyObject* self) { return host::from_u64(of(self).change_type); }
  static host::Ref timestamp(PyObject* self) { return host::from_f64(of(self).timestamp); }
  static host::Ref sequence(PyObject* self) { return host::from_u64(of(self).sequence); }
  static host::Ref tags(PyObject* self) { return tags_list(of(self)); }
  static host::Ref metadata(PyObject* self) { return metadata_dict(of(self)); }
};

// Tables of a record class, built once per record class. The entries and
// their order are the same for every watcher: a watcher supplies the
// docstrings that differ and its own two fields' getters, which stand after
// change_type.
using NowFunction = host::Ref (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <host::Ref (*ToDict)(PyObject*), host::Ref (*Read)(PyObject*), NowFunction Now>
PyMethodDef* record_methods(const char* now_doc) {
  static PyMethodDef methods[] = {
      {"to_dict", host::cfunc(host::noargs<ToDict>), METH_NOARGS,
       "to_dict($self)\n--\n\nThe record as a dict with a fixed key order."},
      {"to_json", host::cfunc(host::noargs<to_json_method<ToDict>>), METH_NOARGS,
       "to_json($self)\n--\n\nThe record's dict form as JSON text."},
      {"from_dict", host::cfunc(host::fastcall<from_dict_method<Read>>),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_dict(dict)\n--\n\nA record read from its dict form."},
      {"from_json", host::cfunc(host::fastcall<from_json_method<Read>>),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_json(s)\n--\n\nA record read from its JSON form."},
      {"now", host::cfunc(host::fastcall<Now>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, now_doc},
      {nullptr, nullptr, 0, nullptr},
  };
  return methods;
}

template <class Record>
PyGetSetDef* record_getset(const char* path_doc, PyGetSetDef own_first, PyGetSetDef own_second) {
  using Get = RecordGetters<Record>;
  static PyGetSetDef getset[] = {
      {"path", host::getter<Get::path>, nullptr, path_doc, nullptr},
      {"old_path", host::getter<Get::old_path>, nullptr, "The previous path of a rename, or None.", nullptr},
      {"change_type", host::getter<Get::change_type>, nullptr, "The kind of change, an int.", nullptr},
      own_first,
      own_second,
      {"timestamp", host::getter<Get::timestamp>, nullptr, "Seconds since the Unix epoch.", nullptr},
      {"sequence", host::getter<Get::sequence>, nullptr, "The record's sequence number.", nullptr},
      {"tags", host::getter<Get::tags>, nullptr, "A new list of the record's tags.", nullptr},
      {"metadata", host::getter<Get::metadata>, nullptr, "A new dict of the record's metadata.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return getset;
}

// Text form ------------------------------------------------------------------------------

// Appends `str` in double quotes, with backslash escapes for the quote,
// the backslash, tab, CR, LF and whatever is not printable.
void append_quoted(std::string& out, PyObject* str);

}  // namespace watch
