/*
 * Converts a record's shared fields between Python values and their native form, in both
 * directions. Constructor arguments go through convert_leading_args and convert_trailing_args, and
 * then stamp_missing. The dict form is read key by key through DictEntries and built back by
 * DictForm in a fixed key order. from_dict and from_json parse one argument and hand it to a
 * caller-supplied reader, and the JSON text goes through Python's json module. append_quoted
 * writes a str with escapes for the text form.
 */
#include "record_support.hpp"

#include <chrono>
#include <cstdio>

#include "../../host/plain_convert.hpp"

namespace watch {

using host::Ref;

// Kind numbers are the array indexes, so names {"CREATED", "DELETED"} give CREATED = 0 and DELETED
// = 1; the loop stops at the first failure and leaves the earlier attributes set.
bool set_kind_attributes(PyTypeObject* type, const char* const* names, uint32_t count) {
  for (uint32_t kind = 0; kind < count; ++kind) {
    Ref value = host::from_u64(kind);
    if (!value || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), names[kind], value.get()) < 0) {
      return false;
    }
  }
  return true;
}

double timestamp_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which is clamped to 0.0.
  if (since_epoch.count() < 0) return 0.0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Whole seconds and the nanosecond remainder are converted apart before the sum, e.g. 1.5 s
  // gives seconds 1 and nanos 500000000, so 1 + 0.5 = 1.5.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Conversions ----------------------------------------------------------------------

bool convert_str(PyObject* obj, const char* arg, Ref& out) {
  std::string text;
  // A null arg means the value came from a dict, so the plain_ variant reports the error without
  // naming an argument.
  bool ok = arg ? host::to_string(obj, arg, text) : host::plain_string(obj, text);
  if (!ok) return false;
  // An exact str is held as the same object rather than rebuilt from the copied text.
  if (PyUnicode_CheckExact(obj)) {
    out = Ref::borrow(obj);
  } else {
    out = host::from_string(text);  // a str subclass becomes a plain str
    if (!out) return false;
  }
  return true;
}

bool convert_optional_str(PyObject* obj, const char* arg, Ref& out) {
  // A null obj (not given) and None both clear out, so a null old_path always means no previous
  // path.
  if (!obj || obj == Py_None) {
    out = Ref();
    return true;
  }
  return convert_str(obj, arg, out);
}

bool convert_count(PyObject* obj, const char* arg, std::optional<uint64_t>& out) {
  // Absent or None returns true without touching out, so any earlier value stays.
  if (!obj || obj == Py_None) return true;
  uint64_t value = 0;
  if (!(arg ? host::to_u64(obj, arg, value) : host::plain_u64(obj, value))) return false;
  out = value;
  return true;
}

bool convert_metadata(PyObject* obj, const char* arg,
                      std::vector<std::pair<std::string, std::string>>& out) {
  if (!(arg ? host::expect_dict(obj, arg) : host::plain_expect_dict(obj))) return false;
  // out is cleared only once the dict check passes; a bad entry later leaves out holding the
  // entries before it.
  out.clear();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // PyDict_Next walks the entries in insertion order, which is the order metadata keeps.
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string k, v;
    bool ok = arg ? (host::to_string(key, arg, k) && host::to_string(value, arg, v))
                  : (host::plain_string(key, k) && host::plain_string(value, v));
    if (!ok) return false;
    out.emplace_back(std::move(k), std::move(v));
  }
  return true;
}

bool convert_leading_args(const RecordArgs& a, RecordFields& r) {
  if (!convert_str(a.path, "path", r.path)) return false;
  if (!convert_optional_str(a.old_path, "old_path", r.old_path)) return false;
  // change_type not given leaves r.change_type as it was, 0 by RecordFields' default.
  return !a.change_type || host::to_u32(a.change_type, "change_type", r.change_type);
}

bool convert_trailing_args(const RecordArgs& a, RecordFields& r, MissingStamp& missing) {
  // None counts as not given, so stamp_missing fills the timestamp later.
  missing.timestamp = !a.timestamp || a.timestamp == Py_None;
  if (!missing.timestamp && !host::to_f64(a.timestamp, "timestamp", r.timestamp)) return false;
  missing.sequence = !a.sequence || a.sequence == Py_None;
  if (!missing.sequence && !host::to_u64(a.sequence, "sequence", r.sequence)) return false;
  if (a.tags && a.tags != Py_None && !host::to_string_list(a.tags, "tags", r.tags)) return false;
  return !a.metadata || a.metadata == Py_None || convert_metadata(a.metadata, "metadata", r.metadata);
}

// Runs after every conversion, so a refused argument never advances the counter; take() is called
// only when no sequence was given.
void stamp_missing(RecordFields& r, const MissingStamp& missing, SequenceCounter& sequence) {
  if (missing.timestamp) r.timestamp = timestamp_now();
  if (missing.sequence) r.sequence = sequence.take();
}

bool DictEntries::next(const char* key) {
  // Cleared first so a missing key leaves value() null instead of the previous entry.
  value_ = Ref();
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  PyObject* found = PyDict_GetItemWithError(dict_, name.get());  // borrowed
  // A null result means either a missing key or an error, and PyErr_Occurred tells them apart: a
  // missing key returns true with value() null.
  if (!found) return !PyErr_Occurred();
  value_ = Ref::borrow(found);
  return true;
}

bool read_leading_entries(DictEntries& entries, RecordFields& r) {
  if (!entries.next("path")) return false;
  if (entries.value()) {
    if (!convert_str(entries.value(), nullptr, r.path)) return false;
  } else {
    // A missing path becomes the empty str, so r.path is never left null.
    r.path = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!r.path) return false;
  }
  if (!entries.next("old_path") || !convert_optional_str(entries.value(), nullptr, r.old_path)) {
    return false;
  }
  if (!entries.next("change_type")) return false;
  return !entries.value() || host::plain_u32(entries.value(), r.change_type);
}

bool read_trailing_entries(DictEntries& entries, RecordFields& r, MissingStamp& missing) {
  if (!entries.next("timestamp")) return false;
  // Unlike the argument form, only a missing entry counts as missing here; a None timestamp is
  // handed to plain_f64.
  missing.timestamp = !entries.value();
  if (entries.value() && !host::plain_f64(entries.value(), r.timestamp)) return false;
  if (!entries.next("sequence")) return false;
  missing.sequence = !entries.value();
  if (entries.value() && !host::plain_u64(entries.value(), r.sequence)) return false;
  // Here None is no list and no dict: only a missing entry is absent.
  if (!entries.next("tags")) return false;
  if (entries.value() && !host::plain_string_list(entries.value(), r.tags)) return false;
  if (!entries.next("metadata")) return false;
  return !entries.value() || convert_metadata(entries.value(), nullptr, r.metadata);
}

// Python values ----------------------------------------------------------------------

Ref optional_u64(const std::optional<uint64_t>& value) {
  return value ? host::from_u64(*value) : Ref::none();
}

Ref tags_list(const RecordFields& r) {
  // The list starts with empty slots; PyList_SET_ITEM takes over the item's reference, hence
  // release(), and a failure midway drops the partly filled list.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.tags.size())));
  if (!list) return {};
  for (size_t i = 0; i < r.tags.size(); ++i) {
    Ref item = host::from_string(r.tags[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Ref metadata_dict(const RecordFields& r) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [k, v] : r.metadata) {
    Ref key = host::from_string(k);
    Ref value = host::from_string(v);
    // Duplicate keys in metadata collapse, and the later value wins.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

bool DictForm::put(const char* key, Ref value) {
  // A null value means the call that built it already raised, so put fails without touching the
  // dict; a failed PyDict_New leaves dict_ null, and every put then fails.
  return dict_ && value && PyDict_SetItemString(dict_.get(), key, value.get()) == 0;
}

bool put_leading_entries(DictForm& form, const RecordFields& r, const char* kind_name) {
  // && stops at the first failing put, so the keys are written in this fixed order and a null
  // old_path is written as None.
  return form.put("path", r.path) && form.put("old_path", r.old_path ? r.old_path : Ref::none()) &&
         form.put("change_type", host::from_u64(r.change_type)) &&
         form.put("change_type_name", Ref::steal(PyUnicode_FromString(kind_name)));
}

bool put_trailing_entries(DictForm& form, const RecordFields& r) {
  return form.put("timestamp", host::from_f64(r.timestamp)) &&
         form.put("sequence", host::from_u64(r.sequence)) && form.put("tags", tags_list(r)) &&
         form.put("metadata", metadata_dict(r));
}

Ref dumps_json(PyObject* dict) {
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  return Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", dict));
}

Ref from_dict_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref (*read)(PyObject*)) {
  // Static, so the signature is built once and shared across calls.
  static const host::Signature sig("from_dict", {host::required("dict")});
  PyObject* dict = nullptr;
  if (!sig.parse(args, nargs, kwnames, dict)) return {};
  return read(dict);
}

Ref from_json_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref (*read)(PyObject*)) {
  static const host::Signature sig("from_json", {host::required("s")});
  PyObject* s = nullptr;
  if (!sig.parse(args, nargs, kwnames, s)) return {};
  std::string text;
  // This only checks that s is a str; the original object, not the copied text, goes to
  // json.loads.
  if (!host::to_string(s, "s", text)) return {};
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  Ref parsed = Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", s));
  if (!parsed) return {};
  return read(parsed.get());
}

// Text form ------------------------------------------------------------------------------

namespace {

// Encodes one code point as UTF-8 by its range, e.g. U+00E9 is below 0x800 and gives 0xC0|0x03 =
// 0xC3 and then 0x80|0x29 = 0xA9.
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

}  // namespace

void append_quoted(std::string& out, PyObject* str) {
  out.push_back('"');
  // Reads the characters through the str's kind and data, so str must be a str object.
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

}  // namespace watch
