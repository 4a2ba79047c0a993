#include "folder_record.hpp"

#include <atomic>
#include <cstdio>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/plain_convert.hpp"
#include "../../host/types.hpp"
#include "../file_watcher/file_record.hpp"

namespace folder_watcher {
namespace {

using host::Ref;

// FOLDER_SEQUENCE. File records count on their own, so both start at 1.
std::atomic<uint64_t> g_folder_sequence{1};

constexpr const char* kKindNames[kKindCount] = {"CREATED",   "DELETED", "RENAMED", "MOVED_IN",
                                                "MOVED_OUT", "ATTRIB",  "CONTENT"};

// FolderChangeType ----------------------------------------------------------------

struct KindValue {
  uint32_t value;
};

uint32_t kind_of(PyObject* self) { return host::native<KindValue>(self).value; }

Ref change_type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("FolderChangeType", {host::required("value")});
  PyObject* value = nullptr;
  if (!sig.parse_tuple(args, kwargs, value)) return {};
  uint32_t kind = 0;
  if (!host::to_u32(value, "value", kind)) return {};
  return host::make_boxed<KindValue>(type, KindValue{kind});
}

PyObject* change_type_int(PyObject* self) { return PyLong_FromUnsignedLong(kind_of(self)); }

Ref change_type_str(PyObject* self) {
  return Ref::steal(PyUnicode_FromString(folder_kind_name(kind_of(self))));
}

Ref change_type_repr(PyObject* self) {
  uint32_t kind = kind_of(self);
  return Ref::steal(PyUnicode_FromFormat("FolderChangeType.%s(%lu)", folder_kind_name(kind),
                                         static_cast<unsigned long>(kind)));
}

PyType_Spec* change_type_spec();
host::LazyType change_type_lazy(change_type_spec());

PyObject* change_type_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal = false;
  uint32_t other_value = 0;
  if (host::to_u32(other, "other", other_value)) {
    equal = other_value == kind_of(self);
  } else {
    PyErr_Clear();  // anything that is not a kind compares unequal, never raises
    if (change_type_lazy.is(other)) equal = kind_of(other) == kind_of(self);
  }
  return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

PyType_Slot change_type_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<change_type_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<KindValue>)},
    {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<change_type_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<change_type_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(change_type_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_nb_int, reinterpret_cast<void*>(change_type_int)},
    {Py_tp_doc, const_cast<char*>("FolderChangeType(value)\n--\n\nA kind of change to a folder.")},
    {0, nullptr},
};

PyType_Spec* change_type_spec() {
  static PyType_Spec spec = {"tidewire.FolderChangeType", sizeof(host::Boxed<KindValue>), 0,
                             Py_TPFLAGS_DEFAULT, change_type_slots};
  return &spec;
}

// FolderData ------------------------------------------------------------------------

PyType_Spec* folder_data_spec();
host::LazyType folder_data_lazy(folder_data_spec());

FolderRecord& record_of(PyObject* self) { return host::native<FolderRecord>(self); }

// `arg` names the argument in errors; null for values read out of a dict,
// whose errors name no argument.
bool convert_str(PyObject* obj, const char* arg, Ref& out) {
  std::string text;
  bool ok = arg ? host::to_string(obj, arg, text) : host::plain_string(obj, text);
  if (!ok) return false;
  if (PyUnicode_CheckExact(obj)) {
    out = Ref::borrow(obj);
  } else {
    out = host::from_string(text);  // a str subclass becomes a plain str
    if (!out) return false;
  }
  return true;
}

bool convert_optional_str(PyObject* obj, const char* arg, Ref& out) {
  if (!obj || obj == Py_None) {
    out = Ref();
    return true;
  }
  return convert_str(obj, arg, out);
}

bool convert_count(PyObject* obj, const char* arg, std::optional<uint64_t>& out) {
  if (!obj || obj == Py_None) return true;
  uint64_t value = 0;
  if (!(arg ? host::to_u64(obj, arg, value) : host::plain_u64(obj, value))) return false;
  out = value;
  return true;
}

bool convert_tags(PyObject* obj, const char* arg, std::vector<std::string>& out) {
  if (!obj || obj == Py_None) return true;
  return arg ? host::to_string_list(obj, arg, out) : host::plain_string_list(obj, out);
}

bool convert_metadata(PyObject* obj, const char* arg,
                      std::vector<std::pair<std::string, std::string>>& out) {
  if (!obj || obj == Py_None) return true;
  if (!(arg ? host::expect_dict(obj, arg) : host::plain_expect_dict(obj))) return false;
  out.clear();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string k, v;
    bool ok = arg ? (host::to_string(key, arg, k) && host::to_string(value, arg, v))
                  : (host::plain_string(key, k) && host::plain_string(value, v));
    if (!ok) return false;
    out.emplace_back(std::move(k), std::move(v));
  }
  return true;
}

Ref build(PyTypeObject* type, FolderRecord record) {
  return host::make_boxed<FolderRecord>(type, std::move(record));
}

// The arguments shared by the constructor and now(); `timestamp` and
// `sequence` are null for now().
struct RecordArgs {
  PyObject *path = nullptr, *old_path = nullptr, *change_type = nullptr, *file_count = nullptr,
           *child_folder_count = nullptr, *timestamp = nullptr, *sequence = nullptr,
           *tags = nullptr, *metadata = nullptr;
};

Ref record_from_args(PyTypeObject* type, const RecordArgs& a) {
  FolderRecord r;
  if (!convert_str(a.path, "path", r.path)) return {};
  if (!convert_optional_str(a.old_path, "old_path", r.old_path)) return {};
  if (a.change_type && !host::to_u32(a.change_type, "change_type", r.change_type)) return {};
  if (!convert_count(a.file_count, "file_count", r.file_count)) return {};
  if (!convert_count(a.child_folder_count, "child_folder_count", r.child_folder_count)) return {};
  bool have_timestamp = a.timestamp && a.timestamp != Py_None;
  if (have_timestamp && !host::to_f64(a.timestamp, "timestamp", r.timestamp)) return {};
  bool have_sequence = a.sequence && a.sequence != Py_None;
  if (have_sequence && !host::to_u64(a.sequence, "sequence", r.sequence)) return {};
  if (!convert_tags(a.tags, "tags", r.tags)) return {};
  if (!convert_metadata(a.metadata, "metadata", r.metadata)) return {};
  // Defaults last, so a refused argument takes no sequence number.
  if (!have_timestamp) r.timestamp = file_watcher::timestamp_now();
  if (!have_sequence) r.sequence = take_folder_sequence();
  return build(type, std::move(r));
}

Ref folder_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "FolderData",
      {host::required("path"), host::optional("old_path"), host::optional("change_type"),
       host::optional("file_count"), host::optional("child_folder_count"),
       host::optional("timestamp"), host::optional("sequence"), host::optional("tags"),
       host::optional("metadata")});
  RecordArgs a;
  if (!sig.parse_tuple(args, kwargs, a.path, a.old_path, a.change_type, a.file_count,
                       a.child_folder_count, a.timestamp, a.sequence, a.tags, a.metadata)) {
    return {};
  }
  return record_from_args(type, a);
}

Ref folder_data_now(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "now", {host::required("path"), host::optional("old_path"), host::optional("change_type"),
              host::optional("file_count"), host::optional("child_folder_count"),
              host::optional("tags"), host::optional("metadata")});
  RecordArgs a;
  if (!sig.parse(args, nargs, kwnames, a.path, a.old_path, a.change_type, a.file_count,
                 a.child_folder_count, a.tags, a.metadata)) {
    return {};
  }
  return record_from_args(folder_data_type(), a);
}

// Getters -------------------------------------------------------------------------

Ref optional_u64(const std::optional<uint64_t>& value) {
  return value ? host::from_u64(*value) : Ref::none();
}

Ref get_path(PyObject* self) { return record_of(self).path; }
Ref get_old_path(PyObject* self) {
  const FolderRecord& r = record_of(self);
  return r.old_path ? r.old_path : Ref::none();
}
Ref get_change_type(PyObject* self) { return host::from_u64(record_of(self).change_type); }
Ref get_file_count(PyObject* self) { return optional_u64(record_of(self).file_count); }
Ref get_child_folder_count(PyObject* self) { return optional_u64(record_of(self).child_folder_count); }
Ref get_timestamp(PyObject* self) { return host::from_f64(record_of(self).timestamp); }
Ref get_sequence(PyObject* self) { return host::from_u64(record_of(self).sequence); }

Ref tags_list(const FolderRecord& r) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.tags.size())));
  if (!list) return {};
  for (size_t i = 0; i < r.tags.size(); ++i) {
    Ref item = host::from_string(r.tags[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Ref metadata_dict(const FolderRecord& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [k, v] : r.metadata) {
    Ref key = host::from_string(k);
    Ref value = host::from_string(v);
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

Ref get_tags(PyObject* self) { return tags_list(record_of(self)); }
Ref get_metadata(PyObject* self) { return metadata_dict(record_of(self)); }

// Dictionary and JSON forms ---------------------------------------------------------

Ref to_dict_impl(const FolderRecord& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  auto put = [&](const char* key, Ref value) {
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  bool ok = put("path", r.path) && put("old_path", r.old_path ? r.old_path : Ref::none()) &&
            put("change_type", host::from_u64(r.change_type)) &&
            put("change_type_name", Ref::steal(PyUnicode_FromString(folder_kind_name(r.change_type)))) &&
            put("file_count", optional_u64(r.file_count)) &&
            put("child_folder_count", optional_u64(r.child_folder_count)) &&
            put("timestamp", host::from_f64(r.timestamp)) &&
            put("sequence", host::from_u64(r.sequence)) && put("tags", tags_list(r)) &&
            put("metadata", metadata_dict(r));
  if (!ok) return {};
  return dict;
}

Ref to_dict(PyObject* self) { return to_dict_impl(record_of(self)); }

Ref to_json(PyObject* self) {
  Ref dict = to_dict_impl(record_of(self));
  if (!dict) return {};
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  return Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", dict.get()));
}

// Looks a key up; `found` is null when it is missing.
bool lookup(PyObject* dict, const char* key, PyObject*& found) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  found = PyDict_GetItemWithError(dict, name.get());  // borrowed
  return found || !PyErr_Occurred();
}

Ref from_dict_impl(PyObject* dict) {
  if (!host::expect_dict(dict, "dict")) return {};
  // Entries are borrowed from the dict; hold them while converting, since a
  // conversion may run Python code that changes the dict.
  FolderRecord r;
  PyObject* found = nullptr;
  Ref v;
  auto next = [&](const char* key) {
    if (!lookup(dict, key, found)) return false;
    v = found ? Ref::borrow(found) : Ref();
    return true;
  };
  if (!next("path")) return {};
  if (v) {
    if (!convert_str(v.get(), nullptr, r.path)) return {};
  } else {
    r.path = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!r.path) return {};
  }
  if (!next("old_path") || !convert_optional_str(v.get(), nullptr, r.old_path)) return {};
  if (!next("change_type")) return {};
  if (v && !host::plain_u32(v.get(), r.change_type)) return {};
  if (!next("file_count") || !convert_count(v.get(), nullptr, r.file_count)) return {};
  if (!next("child_folder_count") || !convert_count(v.get(), nullptr, r.child_folder_count)) return {};
  if (!next("timestamp")) return {};
  bool have_timestamp = static_cast<bool>(v);
  if (v && !host::plain_f64(v.get(), r.timestamp)) return {};
  if (!next("sequence")) return {};
  bool have_sequence = static_cast<bool>(v);
  if (v && !host::plain_u64(v.get(), r.sequence)) return {};
  if (!next("tags")) return {};
  if (v && !host::plain_string_list(v.get(), r.tags)) return {};
  if (!next("metadata")) return {};
  if (v) {
    if (!host::plain_expect_dict(v.get())) return {};
    if (!convert_metadata(v.get(), nullptr, r.metadata)) return {};
  }
  if (!have_timestamp) r.timestamp = file_watcher::timestamp_now();
  if (!have_sequence) r.sequence = take_folder_sequence();
  return build(folder_data_type(), std::move(r));
}

Ref from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_dict", {host::required("dict")});
  PyObject* dict = nullptr;
  if (!sig.parse(args, nargs, kwnames, dict)) return {};
  return from_dict_impl(dict);
}

Ref from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_json", {host::required("s")});
  PyObject* s = nullptr;
  if (!sig.parse(args, nargs, kwnames, s)) return {};
  std::string text;
  if (!host::to_string(s, "s", text)) return {};
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  Ref parsed = Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", s));
  if (!parsed) return {};
  return from_dict_impl(parsed.get());
}

// Text form -------------------------------------------------------------------------

void append_utf8(std::string& out, Py_UCS4 ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

void append_quoted(std::string& out, PyObject* str) {
  out.push_back('"');
  Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        // Lone surrogates cannot be written as UTF-8; they are shown escaped.
        if (Py_UNICODE_ISPRINTABLE(ch) && !Py_UNICODE_IS_SURROGATE(ch)) {
          append_utf8(out, ch);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch));
          out += buf;
        }
    }
  }
  out.push_back('"');
}

Ref folder_data_repr(PyObject* self) {
  const FolderRecord& r = record_of(self);
  std::string text = "FolderData(path=";
  append_quoted(text, r.path.get());
  text += ", change_type=";
  text += folder_kind_name(r.change_type);
  text += ", seq=" + std::to_string(r.sequence) + ")";
  return host::from_string(text);
}

PyGetSetDef folder_data_getset[] = {
    {"path", host::getter<get_path>, nullptr, "The folder the change concerns.", nullptr},
    {"old_path", host::getter<get_old_path>, nullptr, "The previous path of a rename, or None.", nullptr},
    {"change_type", host::getter<get_change_type>, nullptr, "The kind of change, an int.", nullptr},
    {"file_count", host::getter<get_file_count>, nullptr,
     "Files directly inside the folder, or None.", nullptr},
    {"child_folder_count", host::getter<get_child_folder_count>, nullptr,
     "Folders directly inside the folder, or None.", nullptr},
    {"timestamp", host::getter<get_timestamp>, nullptr, "Seconds since the Unix epoch.", nullptr},
    {"sequence", host::getter<get_sequence>, nullptr, "The record's sequence number.", nullptr},
    {"tags", host::getter<get_tags>, nullptr, "A new list of the record's tags.", nullptr},
    {"metadata", host::getter<get_metadata>, nullptr, "A new dict of the record's metadata.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef folder_data_methods[] = {
    {"to_dict", host::cfunc(host::noargs<to_dict>), METH_NOARGS,
     "to_dict($self)\n--\n\nThe record as a dict with a fixed key order."},
    {"to_json", host::cfunc(host::noargs<to_json>), METH_NOARGS,
     "to_json($self)\n--\n\nThe record's dict form as JSON text."},
    {"from_dict", host::cfunc(host::fastcall<from_dict>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dict(dict)\n--\n\nA record read from its dict form."},
    {"from_json", host::cfunc(host::fastcall<from_json>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json(s)\n--\n\nA record read from its JSON form."},
    {"now", host::cfunc(host::fastcall<folder_data_now>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "now(path, old_path=None, change_type=..., file_count=None, child_folder_count=None, "
     "tags=None, metadata=None)\n--\n\n"
     "A record stamped with the current time and the next folder sequence number."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot folder_data_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<folder_data_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<FolderRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<folder_data_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<folder_data_repr>)},
    {Py_tp_getset, folder_data_getset},
    {Py_tp_methods, folder_data_methods},
    {Py_tp_doc, const_cast<char*>(
                    "FolderData(path, old_path=None, change_type=..., file_count=None, "
                    "child_folder_count=None, timestamp=None, sequence=None, tags=None, "
                    "metadata=None)\n--\n\nOne change to a folder.")},
    {0, nullptr},
};

PyType_Spec* folder_data_spec() {
  static PyType_Spec spec = {"tidewire.FolderData", sizeof(host::Boxed<FolderRecord>), 0,
                             Py_TPFLAGS_DEFAULT, folder_data_slots};
  return &spec;
}

}  // namespace

const char* folder_kind_name(uint32_t kind) { return kind < kKindCount ? kKindNames[kind] : "UNKNOWN"; }

PyTypeObject* folder_change_type_type() {
  static PyTypeObject* ready = nullptr;
  if (ready) return ready;
  PyTypeObject* type = change_type_lazy.get();
  if (!type) return nullptr;
  for (uint32_t kind = 0; kind < kKindCount; ++kind) {
    Ref value = host::from_u64(kind);
    if (!value || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), kKindNames[kind],
                                         value.get()) < 0) {
      return nullptr;
    }
  }
  ready = type;
  return ready;
}

PyTypeObject* folder_data_type() { return folder_data_lazy.get(); }

uint64_t take_folder_sequence() { return g_folder_sequence.fetch_add(1, std::memory_order_relaxed); }

Ref make_folder_data(Ref path, Ref old_path, uint32_t kind) {
  FolderRecord r;
  r.path = std::move(path);
  r.old_path = std::move(old_path);
  r.change_type = kind;
  r.timestamp = file_watcher::timestamp_now();
  r.sequence = take_folder_sequence();
  return build(folder_data_type(), std::move(r));
}

bool is_folder_data(PyObject* obj) {
  PyTypeObject* type = folder_data_type();
  return type && PyObject_TypeCheck(obj, type);
}

const FolderRecord& folder_record(PyObject* folder_data) { return record_of(folder_data); }

}  // namespace folder_watcher
