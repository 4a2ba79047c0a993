#include "file_record.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/plain_convert.hpp"
#include "../../host/types.hpp"

namespace file_watcher {
namespace {

using host::Ref;

std::atomic<uint64_t> g_sequence{1};

constexpr const char* kKindNames[] = {"CREATED", "MODIFIED", "DELETED", "RENAMED",
                                      "MOVED_IN", "MOVED_OUT", "ACCESS", "ATTRIB"};

// FileChangeType ---------------------------------------------------------------

struct KindValue {
  uint32_t value;
};

uint32_t kind_of(PyObject* self) { return host::native<KindValue>(self).value; }

Ref change_type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("FileChangeType", {host::required("value")});
  PyObject* value = nullptr;
  if (!sig.parse_tuple(args, kwargs, value)) return {};
  uint32_t kind = 0;
  if (!host::to_u32(value, "value", kind)) return {};
  return host::make_boxed<KindValue>(type, KindValue{kind});
}

PyObject* change_type_int(PyObject* self) { return PyLong_FromUnsignedLong(kind_of(self)); }

Ref change_type_str(PyObject* self) { return Ref::steal(PyUnicode_FromString(change_type_name(kind_of(self)))); }

Ref change_type_repr(PyObject* self) {
  uint32_t kind = kind_of(self);
  return Ref::steal(PyUnicode_FromFormat("FileChangeType.%s(%lu)", change_type_name(kind),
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
    {Py_tp_doc, const_cast<char*>("FileChangeType(value)\n--\n\n"
                                  "A kind of change to a file or directory.")},
    {0, nullptr},
};

PyType_Spec* change_type_spec() {
  static PyType_Spec spec = {"tidewire.FileChangeType", sizeof(host::Boxed<KindValue>), 0,
                             Py_TPFLAGS_DEFAULT, change_type_slots};
  return &spec;
}

// FileData ----------------------------------------------------------------------

PyType_Spec* file_data_spec();
host::LazyType file_data_lazy(file_data_spec());

FileRecord& record_of(PyObject* self) { return host::native<FileRecord>(self); }

// `arg` names the argument in errors; null for values read out of a dict.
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

bool convert_metadata(PyObject* obj, const char* arg,
                      std::vector<std::pair<std::string, std::string>>& out) {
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

bool convert_tags(PyObject* obj, const char* arg, std::vector<std::string>& out) {
  return arg ? host::to_string_list(obj, arg, out) : host::plain_string_list(obj, out);
}

Ref build(FileRecord record) { return host::make_boxed<FileRecord>(file_data_type(), std::move(record)); }

Ref file_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "FileData", {host::required("path"), host::optional("old_path"), host::optional("change_type"),
                   host::optional("is_directory"), host::optional("size"), host::optional("timestamp"),
                   host::optional("sequence"), host::optional("tags"), host::optional("metadata")});
  PyObject *path = nullptr, *old_path = nullptr, *change_type = nullptr, *is_directory = nullptr,
           *size = nullptr, *timestamp = nullptr, *sequence = nullptr, *tags = nullptr,
           *metadata = nullptr;
  if (!sig.parse_tuple(args, kwargs, path, old_path, change_type, is_directory, size, timestamp,
                       sequence, tags, metadata)) {
    return {};
  }
  FileRecord r;
  if (!convert_str(path, "path", r.path)) return {};
  if (!convert_optional_str(old_path, "old_path", r.old_path)) return {};
  if (change_type && !host::to_u32(change_type, "change_type", r.change_type)) return {};
  if (is_directory && !host::to_bool(is_directory, "is_directory", r.is_directory)) return {};
  if (size && size != Py_None) {
    uint64_t value = 0;
    if (!host::to_u64(size, "size", value)) return {};
    r.size = value;
  }
  bool have_timestamp = timestamp && timestamp != Py_None;
  if (have_timestamp && !host::to_f64(timestamp, "timestamp", r.timestamp)) return {};
  bool have_sequence = sequence && sequence != Py_None;
  if (have_sequence && !host::to_u64(sequence, "sequence", r.sequence)) return {};
  if (tags && tags != Py_None && !convert_tags(tags, "tags", r.tags)) return {};
  if (metadata && metadata != Py_None && !convert_metadata(metadata, "metadata", r.metadata)) return {};
  // Defaults last, so a refused argument takes no sequence number.
  if (!have_timestamp) r.timestamp = timestamp_now();
  if (!have_sequence) r.sequence = take_sequence();
  return host::make_boxed<FileRecord>(type, std::move(r));
}

Ref file_data_now(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "now", {host::required("path"), host::optional("old_path"), host::optional("change_type"),
              host::optional("is_directory"), host::optional("size"), host::optional("tags"),
              host::optional("metadata")});
  PyObject *path = nullptr, *old_path = nullptr, *change_type = nullptr, *is_directory = nullptr,
           *size = nullptr, *tags = nullptr, *metadata = nullptr;
  if (!sig.parse(args, nargs, kwnames, path, old_path, change_type, is_directory, size, tags,
                 metadata)) {
    return {};
  }
  FileRecord r;
  if (!convert_str(path, "path", r.path)) return {};
  if (!convert_optional_str(old_path, "old_path", r.old_path)) return {};
  if (change_type && !host::to_u32(change_type, "change_type", r.change_type)) return {};
  if (is_directory && !host::to_bool(is_directory, "is_directory", r.is_directory)) return {};
  if (size && size != Py_None) {
    uint64_t value = 0;
    if (!host::to_u64(size, "size", value)) return {};
    r.size = value;
  }
  if (tags && tags != Py_None && !convert_tags(tags, "tags", r.tags)) return {};
  if (metadata && metadata != Py_None && !convert_metadata(metadata, "metadata", r.metadata)) return {};
  r.timestamp = timestamp_now();
  r.sequence = take_sequence();
  return build(std::move(r));
}

// Getters ---------------------------------------------------------------------

Ref get_path(PyObject* self) { return record_of(self).path; }
Ref get_old_path(PyObject* self) {
  const FileRecord& r = record_of(self);
  return r.old_path ? r.old_path : Ref::none();
}
Ref get_change_type(PyObject* self) { return host::from_u64(record_of(self).change_type); }
Ref get_is_directory(PyObject* self) { return Ref::boolean(record_of(self).is_directory); }
Ref get_size(PyObject* self) {
  const FileRecord& r = record_of(self);
  return r.size ? host::from_u64(*r.size) : Ref::none();
}
Ref get_timestamp(PyObject* self) { return host::from_f64(record_of(self).timestamp); }
Ref get_sequence(PyObject* self) { return host::from_u64(record_of(self).sequence); }

Ref tags_list(const FileRecord& r) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.tags.size())));
  if (!list) return {};
  for (size_t i = 0; i < r.tags.size(); ++i) {
    Ref item = host::from_string(r.tags[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Ref metadata_dict(const FileRecord& r) {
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

// Dictionary and JSON forms -----------------------------------------------------

Ref to_dict_impl(const FileRecord& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  auto put = [&](const char* key, Ref value) {
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  bool ok = put("path", r.path) && put("old_path", r.old_path ? r.old_path : Ref::none()) &&
            put("change_type", host::from_u64(r.change_type)) &&
            put("change_type_name", Ref::steal(PyUnicode_FromString(change_type_name(r.change_type)))) &&
            put("is_directory", Ref::boolean(r.is_directory)) &&
            put("size", r.size ? host::from_u64(*r.size) : Ref::none()) &&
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
  FileRecord r;
  PyObject* v = nullptr;
  if (!lookup(dict, "path", v)) return {};
  if (v) {
    if (!convert_str(v, nullptr, r.path)) return {};
  } else {
    r.path = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!r.path) return {};
  }
  if (!lookup(dict, "old_path", v) || !convert_optional_str(v, nullptr, r.old_path)) return {};
  if (!lookup(dict, "change_type", v)) return {};
  if (v && !host::plain_u32(v, r.change_type)) return {};
  if (!lookup(dict, "is_directory", v)) return {};
  if (v && !host::plain_bool(v, r.is_directory)) return {};
  if (!lookup(dict, "size", v)) return {};
  if (v && v != Py_None) {
    uint64_t size = 0;
    if (!host::plain_u64(v, size)) return {};
    r.size = size;
  }
  if (!lookup(dict, "timestamp", v)) return {};
  bool have_timestamp = v != nullptr;
  if (v && !host::plain_f64(v, r.timestamp)) return {};
  if (!lookup(dict, "sequence", v)) return {};
  bool have_sequence = v != nullptr;
  if (v && !host::plain_u64(v, r.sequence)) return {};
  if (!lookup(dict, "tags", v)) return {};
  if (v && !convert_tags(v, nullptr, r.tags)) return {};
  if (!lookup(dict, "metadata", v)) return {};
  if (v && !convert_metadata(v, nullptr, r.metadata)) return {};
  if (!have_timestamp) r.timestamp = timestamp_now();
  if (!have_sequence) r.sequence = take_sequence();
  return build(std::move(r));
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

// Text form ---------------------------------------------------------------------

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
        if (Py_UNICODE_ISPRINTABLE(ch)) {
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

Ref file_data_repr(PyObject* self) {
  const FileRecord& r = record_of(self);
  std::string text = "FileData(path=";
  append_quoted(text, r.path.get());
  text += ", change_type=";
  text += change_type_name(r.change_type);
  text += ", is_directory=";
  text += r.is_directory ? "true" : "false";
  text += ", size=";
  text += r.size ? "Some(" + std::to_string(*r.size) + ")" : std::string("None");
  text += ", seq=" + std::to_string(r.sequence) + ")";
  return host::from_string(text);
}

PyGetSetDef file_data_getset[] = {
    {"path", host::getter<get_path>, nullptr, "The path the change concerns.", nullptr},
    {"old_path", host::getter<get_old_path>, nullptr, "The previous path of a rename, or None.", nullptr},
    {"change_type", host::getter<get_change_type>, nullptr, "The kind of change, an int.", nullptr},
    {"is_directory", host::getter<get_is_directory>, nullptr, "Whether the path is a directory.", nullptr},
    {"size", host::getter<get_size>, nullptr, "Size in bytes, or None.", nullptr},
    {"timestamp", host::getter<get_timestamp>, nullptr, "Seconds since the Unix epoch.", nullptr},
    {"sequence", host::getter<get_sequence>, nullptr, "The record's sequence number.", nullptr},
    {"tags", host::getter<get_tags>, nullptr, "A new list of the record's tags.", nullptr},
    {"metadata", host::getter<get_metadata>, nullptr, "A new dict of the record's metadata.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef file_data_methods[] = {
    {"to_dict", host::cfunc(host::noargs<to_dict>), METH_NOARGS,
     "to_dict($self)\n--\n\nThe record as a dict with a fixed key order."},
    {"to_json", host::cfunc(host::noargs<to_json>), METH_NOARGS,
     "to_json($self)\n--\n\nThe record's dict form as JSON text."},
    {"from_dict", host::cfunc(host::fastcall<from_dict>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dict(dict)\n--\n\nA record read from its dict form."},
    {"from_json", host::cfunc(host::fastcall<from_json>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json(s)\n--\n\nA record read from its JSON form."},
    {"now", host::cfunc(host::fastcall<file_data_now>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "now(path, old_path=None, change_type=..., is_directory=False, size=None, tags=None, "
     "metadata=None)\n--\n\nA record stamped with the current time and the next sequence number."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot file_data_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<file_data_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<FileRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<file_data_repr>)},
    {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<file_data_repr>)},
    {Py_tp_getset, file_data_getset},
    {Py_tp_methods, file_data_methods},
    {Py_tp_doc, const_cast<char*>(
                    "FileData(path, old_path=None, change_type=..., is_directory=False, size=None, "
                    "timestamp=None, sequence=None, tags=None, metadata=None)\n--\n\n"
                    "One change to a file or directory.")},
    {0, nullptr},
};

PyType_Spec* file_data_spec() {
  static PyType_Spec spec = {"tidewire.FileData", sizeof(host::Boxed<FileRecord>), 0,
                             Py_TPFLAGS_DEFAULT, file_data_slots};
  return &spec;
}

}  // namespace

const char* change_type_name(uint32_t kind) { return kind < 8 ? kKindNames[kind] : "UNKNOWN"; }

PyTypeObject* file_change_type_type() {
  static PyTypeObject* ready = nullptr;
  if (ready) return ready;
  PyTypeObject* type = change_type_lazy.get();
  if (!type) return nullptr;
  for (uint32_t kind = 0; kind < 8; ++kind) {
    Ref value = host::from_u64(kind);
    if (!value || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), kKindNames[kind],
                                         value.get()) < 0) {
      return nullptr;
    }
  }
  ready = type;
  return ready;
}

PyTypeObject* file_data_type() { return file_data_lazy.get(); }

uint64_t take_sequence() { return g_sequence.fetch_add(1, std::memory_order_relaxed); }

double timestamp_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0.0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

Ref make_file_data(Ref path, Ref old_path, uint32_t kind, bool is_directory,
                   std::optional<uint64_t> size) {
  FileRecord r;
  r.path = std::move(path);
  r.old_path = std::move(old_path);
  r.change_type = kind;
  r.is_directory = is_directory;
  r.size = size;
  r.timestamp = timestamp_now();
  r.sequence = take_sequence();
  return build(std::move(r));
}

bool is_file_data(PyObject* obj) {
  PyTypeObject* type = file_data_type();
  return type && PyObject_TypeCheck(obj, type);
}

const FileRecord& file_record(PyObject* file_data) { return record_of(file_data); }

}  // namespace file_watcher
