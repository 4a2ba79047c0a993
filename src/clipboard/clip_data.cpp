/*
 * Defines ClipData, a garbage-collected Python type whose box holds a ClipDataState, and every way
 * to build, read and serialise it. The constructor, now and make_clip_data each fill a state, then
 * apply the defaults: TEXT kind, a fresh dict, the current time and the next number from
 * record_sequence. to_dict turns a state into plain Python values with Base64 for bytes. from_dict
 * and from_json read that form back leniently, replacing unreadable fields with defaults instead
 * of raising. Since metadata may lead back to its own record, traverse and clear expose and break
 * that link for the collector.
 */
#include "clip_data.hpp"

#include <cstdio>
#include <string_view>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/types.hpp"
#include "../platform/base64.hpp"
#include "../platform/clock.hpp"

namespace clipboard {

using host::Ref;

namespace {

// Records built without an explicit number take the next one here; a record
// read from its dict form without one too.
platform::SequenceCounter record_sequence;

// Precondition: the argument is a ChangeType; a built ClipDataState always holds one, so record
// code passes its field straight in.
uint8_t kind_of(PyObject* change_type) { return change_type_value(change_type); }

// Absent or None gives an empty list; otherwise to_string_list must convert the whole value.
bool optional_list(PyObject* obj, const char* arg, std::vector<std::string>& out) {
  out.clear();
  if (!obj || obj == Py_None) return true;
  return host::to_string_list(obj, arg, out);
}

ClipDataState& state_of(PyObject* self) { return host::native<ClipDataState>(self); }

// Fills `out` from constructor-style arguments (null or None = absent).
bool build_state(PyObject* content, PyObject* files, PyObject* change_type, PyObject* tags,
                 PyObject* metadata, PyObject* timestamp, PyObject* sequence,
                 ClipDataState& out) {
  if (!content_from_python(content, out.content)) return false;
  if (!optional_list(files, "files", out.files)) return false;
  // An explicit kind must be a real ChangeType, not an int; None falls through to the default
  // below.
  if (change_type && change_type != Py_None) {
    if (!is_change_type(change_type)) return host::cannot_convert("change_type", change_type, "ChangeType");
    out.change_type = Ref::borrow(change_type);
  }
  if (!optional_list(tags, "tags", out.tags)) return false;
  if (metadata && metadata != Py_None) {
    if (!host::expect_dict(metadata, "metadata")) return false;
    // The caller's dict is kept, not copied, so later edits to it show up in record.metadata.
    out.metadata = Ref::borrow(metadata);
  }
  // Optionals keep a given 0 or 0.0 apart from an absent argument.
  std::optional<double> stamp;
  if (timestamp && timestamp != Py_None) {
    double value = 0;
    if (!host::to_f64(timestamp, "timestamp", value)) return false;
    stamp = value;
  }
  std::optional<uint64_t> number;
  if (sequence && sequence != Py_None) {
    uint64_t value = 0;
    if (!host::to_u64(sequence, "sequence", value)) return false;
    number = value;
  }
  // Defaults are taken last, so a rejected argument uses up no number.
  if (!out.change_type) out.change_type = make_change_type(kText);
  if (!out.change_type) return false;
  if (!out.metadata) out.metadata = Ref::steal(PyDict_New());
  if (!out.metadata) return false;
  // An absent timestamp means now, and an absent sequence takes the counter's next value.
  out.timestamp = stamp ? *stamp : platform::epoch_seconds();
  out.sequence = number ? *number : record_sequence.take();
  return true;
}

Ref clip_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "ClipData", {host::optional("content"), host::optional("files"),
                   host::optional("change_type"), host::optional("tags"),
                   host::optional("metadata"), host::optional("timestamp"),
                   host::optional("sequence")});
  PyObject *content = nullptr, *files = nullptr, *change_type = nullptr, *tags = nullptr,
           *metadata = nullptr, *timestamp = nullptr, *sequence = nullptr;
  if (!sig.parse_tuple(args, kwargs, content, files, change_type, tags, metadata, timestamp,
                       sequence)) {
    return {};
  }
  ClipDataState state;
  if (!build_state(content, files, change_type, tags, metadata, timestamp, sequence, state)) {
    return {};
  }
  return host::make_boxed<ClipDataState>(type, std::move(state));
}

Ref clip_data_now(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "now", {host::optional("content"), host::optional("files"), host::optional("change_type"),
              host::optional("tags"), host::optional("metadata")});
  PyObject *content = nullptr, *files = nullptr, *change_type = nullptr, *tags = nullptr,
           *metadata = nullptr;
  if (!sig.parse(args, nargs, kwnames, content, files, change_type, tags, metadata)) return {};
  ClipDataState state;
  // now accepts no timestamp or sequence: passing null forces the current time and the next
  // number.
  if (!build_state(content, files, change_type, tags, metadata, nullptr, nullptr, state)) {
    return {};
  }
  return host::make_boxed<ClipDataState>(clip_data_type(), std::move(state));
}

Ref get_content(PyObject* self) { return content_to_python(state_of(self).content); }
// files and tags are rebuilt on each read, so mutating the returned list leaves the record
// unchanged.
Ref get_files(PyObject* self) { return string_list(state_of(self).files); }
Ref get_tags(PyObject* self) { return string_list(state_of(self).tags); }
Ref get_change_type(PyObject* self) { return state_of(self).change_type; }
Ref get_timestamp(PyObject* self) { return host::from_f64(state_of(self).timestamp); }
Ref get_sequence(PyObject* self) { return host::from_u64(state_of(self).sequence); }

// The collector may have emptied the slot while breaking a cycle; a record
// reached again after that still has a dict.
Ref get_metadata(PyObject* self) {
  ClipDataState& s = state_of(self);
  if (!s.metadata) s.metadata = Ref::steal(PyDict_New());
  return s.metadata;
}

int set_content(PyObject* self, PyObject* value, void*) {
  return host::guarded([&]() -> int {
    // Deleting content is refused; only assignment is allowed.
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    ClipContent content;
    std::string bytes;
    // The order matches content_from_python, but here an unsupported type raises TypeError instead
    // of becoming none, and on any error the old content stays because the state is replaced only
    // at the end.
    if (value == Py_None) {
      // none
    } else if (read_byte_sequence(value, bytes)) {
      content = ClipContent::bytes(std::move(bytes));
    } else if (PyUnicode_Check(value)) {
      std::string text;
      if (!host::to_string(value, "content", text)) return -1;
      content = ClipContent::text(std::move(text));
    } else {
      PyErr_SetString(PyExc_TypeError, "content must be str / bytes / None");
      return -1;
    }
    state_of(self).content = std::move(content);
    return 0;
  });
}

Ref to_dict_impl(PyObject* self) {
  ClipDataState& s = state_of(self);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  // A null value means the conversion that made it already set an error; the first failure aborts
  // the whole dict.
  auto put = [&](const char* key, Ref value) {
    return value && PyDict_SetItemString(d.get(), key, value.get()) == 0;
  };
  Ref content;
  // Bytes cannot go into JSON directly, so they become Base64 text marked by "_encoding":
  // "base64"; text and none use their normal Python form.
  if (s.content.kind == ClipContent::Kind::bytes) {
    content = host::from_string(platform::base64_encode(s.content.data));
  } else {
    content = content_to_python(s.content);
  }
  if (!put("content", content)) return {};
  if (s.content.kind == ClipContent::Kind::bytes &&
      !put("_encoding", host::from_string("base64"))) {
    return {};
  }
  // The kind is written as both its number and its name; from_dict reads only the number.
  uint8_t kind = kind_of(s.change_type.get());
  // get_metadata is used instead of s.metadata, so a slot emptied by the collector still yields a
  // dict.
  if (!put("files", string_list(s.files)) || !put("change_type", host::from_i64(kind)) ||
      !put("change_type_name", host::from_string(kind_name(kind))) ||
      !put("tags", string_list(s.tags)) || !put("metadata", get_metadata(self)) ||
      !put("timestamp", host::from_f64(s.timestamp)) ||
      !put("sequence", host::from_u64(s.sequence))) {
    return {};
  }
  return d;
}

Ref clip_data_to_dict(PyObject* self) { return to_dict_impl(self); }

// json.dumps raises if metadata holds values it cannot serialise; that error is passed on.
Ref clip_data_to_json(PyObject* self) {
  Ref d = to_dict_impl(self);
  if (!d) return {};
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  return Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", d.get()));
}

// Dict lookup that treats a lookup failure like a missing key: the dict form
// never raises for an odd key.
PyObject* lookup(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);  // borrowed, never raises
  return value;
}

// A missing value, or one that does not convert as a whole, gives an empty list with no error left
// set.
std::vector<std::string> lenient_list(PyObject* obj) {
  std::vector<std::string> out;
  if (obj && !host::to_string_list(obj, "", out)) {
    PyErr_Clear();
    out.clear();
  }
  return out;
}

Ref from_dict_impl(PyObject* data) {
  ClipDataState s;
  // Base64 decoding applies only when "_encoding" is a str equal to "base64"; any other marker is
  // ignored.
  PyObject* encoding = lookup(data, "_encoding");
  bool base64 = false;
  if (encoding && PyUnicode_Check(encoding)) base64 = PyUnicode_CompareWithASCIIString(encoding, "base64") == 0;

  PyObject* content = lookup(data, "content");
  // With the marker set, only str content is decoded; missing or non-str content leaves the record
  // empty.
  if (base64 && content) {
    if (PyUnicode_Check(content)) {
      // surrogatepass: a lone surrogate becomes bytes the decoder reports
      // as an invalid symbol instead of an encoding error.
      Ref raw = Ref::steal(PyUnicode_AsEncodedString(content, "utf-8", "surrogatepass"));
      if (!raw) return {};
      std::string decoded, error;
      if (!platform::base64_decode(std::string_view(PyBytes_AS_STRING(raw.get()),
                                                    static_cast<size_t>(PyBytes_GET_SIZE(raw.get()))),
                                   decoded, error)) {
        // A string that does not decode is the one content case that raises, as ValueError with
        // the decoder's message.
        return host::raise(PyExc_ValueError, error.c_str());
      }
      s.content = ClipContent::bytes(std::move(decoded));
    }
  } else if (!content_from_python(content, s.content)) {
    // A str with lone surrogates cannot become text; like any other
    // unreadable object it gives no content.
    PyErr_Clear();
    s.content = ClipContent{};
  }

  s.files = lenient_list(lookup(data, "files"));

  uint8_t kind = kText;
  PyObject* change_type = lookup(data, "change_type");
  // Integer-like kinds are kept modulo 256: 2 stays IMAGE and 258 also gives 2. Anything else, or
  // a value overflowing long long, leaves TEXT.
  if (change_type && PyIndex_Check(change_type)) {
    Ref index = Ref::steal(PyNumber_Index(change_type));
    if (index) {
      int overflow = 0;
      long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (!overflow && !PyErr_Occurred()) kind = static_cast<uint8_t>(value & 0xff);
    }
    PyErr_Clear();
  }
  s.change_type = make_change_type(kind);
  if (!s.change_type) return {};

  s.tags = lenient_list(lookup(data, "tags"));

  PyObject* metadata = lookup(data, "metadata");
  // A dict is shared with the input; anything else is replaced by a new empty dict.
  s.metadata = metadata && PyDict_Check(metadata) ? Ref::borrow(metadata) : Ref::steal(PyDict_New());
  if (!s.metadata) return {};

  // Unlike the constructor, a missing or unusable timestamp gives 0.0, not the current time.
  s.timestamp = 0.0;
  PyObject* timestamp = lookup(data, "timestamp");
  // Only int or float is read; bool counts as int, so True gives 1.0, and a str such as "12" is
  // ignored.
  if (timestamp && (PyFloat_Check(timestamp) || PyLong_Check(timestamp))) {
    double value = PyFloat_AsDouble(timestamp);
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // an int too large for a float is not a usable time
    } else {
      s.timestamp = value;
    }
  }

  std::optional<uint64_t> number;
  PyObject* sequence = lookup(data, "sequence");
  // A non-negative int that fits 64 bits keeps its number; a missing, negative, non-int or
  // too-large value takes the next counter value.
  if (sequence && PyLong_Check(sequence) && !host::is_negative(sequence)) {
    unsigned long long value = PyLong_AsUnsignedLongLong(sequence);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      number = value;
    }
  }
  s.sequence = number ? *number : record_sequence.take();
  return host::make_boxed<ClipDataState>(clip_data_type(), std::move(s));
}

Ref clip_data_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_dict", {host::required("data")});
  PyObject* data = nullptr;
  if (!sig.parse(args, nargs, kwnames, data)) return {};
  if (!host::expect_dict(data, "data")) return {};
  return from_dict_impl(data);
}

Ref clip_data_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_json", {host::required("s")});
  PyObject* s = nullptr;
  if (!sig.parse(args, nargs, kwnames, s)) return {};
  if (!PyUnicode_Check(s)) {
    host::cannot_convert("s", s, "PyString");
    return {};
  }
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  Ref parsed = Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", s));
  if (!parsed) return {};
  // A JSON top level that is not an object raises TypeError instead of being read leniently.
  if (!PyDict_Check(parsed.get())) {
    return host::raise_format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'",
                              Py_TYPE(parsed.get())->tp_name);
  }
  return from_dict_impl(parsed.get());
}

// repr ------------------------------------------------------------------

// Decodes one code point from valid UTF-8 (the strings come from Python).
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  uint32_t b0 = byte(i);
  // Example: "é" is C3 A9, and the two-byte branch gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if ((b0 & 0xe0) == 0xc0 && i + 1 < s.size()) {
    uint32_t cp = ((b0 & 0x1f) << 6) | (byte(i + 1) & 0x3f);
    i += 2;
    return cp;
  }
  if ((b0 & 0xf0) == 0xe0 && i + 2 < s.size()) {
    uint32_t cp = ((b0 & 0x0f) << 12) | ((byte(i + 1) & 0x3f) << 6) | (byte(i + 2) & 0x3f);
    i += 3;
    return cp;
  }
  // Any other lead byte with three bytes after it is read as a four-byte sequence.
  if (i + 3 < s.size()) {
    uint32_t cp = ((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3f) << 12) |
                  ((byte(i + 2) & 0x3f) << 6) | (byte(i + 3) & 0x3f);
    i += 4;
    return cp;
  }
  // A multi-byte lead too near the end gives U+FFFD and advances one byte, so the loop always
  // moves forward.
  i += 1;
  return 0xfffd;
}

void append_quoted(std::string& out, std::string_view item) {
  out += '"';
  for (size_t i = 0; i < item.size();) {
    size_t start = i;
    uint32_t cp = next_code_point(item, i);
    // Escaped characters continue the loop at once and skip the printable check below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp))) {
      out.append(item.substr(start, i - start));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    }
  }
  out += '"';
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    // Items are joined by ", ", giving for example ["a", "b"].
    if (i) out += ", ";
    append_quoted(out, items[i]);
  }
  out += ']';
}

Ref clip_data_repr(PyObject* self) {
  const ClipDataState& s = state_of(self);
  constexpr size_t kShown = 80;
  std::string out = "ClipData(type=";
  out += kind_name(kind_of(s.change_type.get()));
  out += ", content=";
  switch (s.content.kind) {
    case ClipContent::Kind::none:
      out += "None";
      break;
    case ClipContent::Kind::text:
      // Text up to 80 bytes is shown whole; text content is quoted but not escaped, unlike files
      // and tags.
      if (s.content.data.size() <= kShown) {
        out += '"' + s.content.data + '"';
      } else {
        // Cut before a character whose bytes straddle the limit, so the
        // shown text stays valid UTF-8.
        size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(s.content.data[cut]) & 0xc0) == 0x80) --cut;
        // Example: 79 ASCII bytes then "é" at bytes 79 and 80: byte 80 is a continuation, so cut
        // drops to 79 and the "é" is left out before the "...".
        out += '"' + s.content.data.substr(0, cut) + "...\"";
      }
      break;
    case ClipContent::Kind::bytes:
      // Byte content shows only its length, as in <bytes 3>.
      out += "<bytes " + std::to_string(s.content.data.size()) + ">";
      break;
  }
  out += ", files=";
  append_list(out, s.files);
  out += ", tags=";
  append_list(out, s.tags);
  out += ", seq=" + std::to_string(s.sequence) + ")";
  return host::from_string(out);
}

int clip_data_traverse(PyObject* self, visitproc visit, void* arg) {
  // The heap type is visited because each instance holds a reference to it.
  Py_VISIT(Py_TYPE(self));
  ClipDataState& s = state_of(self);
  // Only metadata is reported; it is the field that can lead back to the record.
  Py_VISIT(s.metadata.get());
  return 0;
}

// A record whose metadata dict holds the record itself is a cycle only the
// collector can free.
int clip_data_clear(PyObject* self) {
  // Moving into a local empties the slot before the dict is released, so anything that release
  // runs already sees a null slot; get_metadata later recreates a dict.
  Ref dropped = std::move(state_of(self).metadata);
  return 0;
}

void clip_data_dealloc(PyObject* self) {
  // Untracking first keeps the collector from visiting a record whose state is being destroyed.
  PyObject_GC_UnTrack(self);
  host::boxed_dealloc<ClipDataState>(self);
}

PyMethodDef clip_data_methods[] = {
    {"now", host::cfunc(host::fastcall<clip_data_now>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "now(content=None, files=None, change_type=None, tags=None, metadata=None)\n--\n\n"
     "A record stamped with the current time and the next sequence number."},
    {"to_dict", host::cfunc(host::noargs<clip_data_to_dict>), METH_NOARGS,
     "to_dict($self)\n--\n\nThe record as a dict; byte content is Base64 text."},
    {"to_json", host::cfunc(host::noargs<clip_data_to_json>), METH_NOARGS,
     "to_json($self)\n--\n\nThe dict form as JSON text."},
    {"from_dict", host::cfunc(host::fastcall<clip_data_from_dict>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dict(data)\n--\n\nA record from its dict form."},
    {"from_json", host::cfunc(host::fastcall<clip_data_from_json>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json(s)\n--\n\nA record from its JSON form."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef clip_data_getset[] = {
    {"content", host::getter<get_content>, set_content,
     "None, a str, or the bytes as a list of ints.", nullptr},
    {"files", host::getter<get_files>, nullptr, "File paths (a new list each read).", nullptr},
    {"tags", host::getter<get_tags>, nullptr, "Tags (a new list each read).", nullptr},
    {"change_type", host::getter<get_change_type>, nullptr, "The kind of change.", nullptr},
    {"metadata", host::getter<get_metadata>, nullptr, "The record's own metadata dict.", nullptr},
    {"timestamp", host::getter<get_timestamp>, nullptr, "Seconds since the Unix epoch.", nullptr},
    {"sequence", host::getter<get_sequence>, nullptr, "The record's number.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot clip_data_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<clip_data_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(clip_data_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(clip_data_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clip_data_clear)},
    {Py_tp_methods, clip_data_methods},
    {Py_tp_getset, clip_data_getset},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<clip_data_repr>)},
    {Py_tp_doc, const_cast<char*>(
         "ClipData(content=None, files=None, change_type=None, tags=None, metadata=None, "
         "timestamp=None, sequence=None)\n--\n\nOne observed or written clipboard state.")},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC makes the traverse and clear slots take effect.
PyType_Spec clip_data_spec = {"tidewire.ClipData", sizeof(host::Boxed<ClipDataState>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, clip_data_slots};
host::LazyType clip_data_lazy(&clip_data_spec);

}  // namespace

PyTypeObject* clip_data_type() { return clip_data_lazy.get(); }

bool is_clip_data(PyObject* obj) {
  PyTypeObject* type = clip_data_type();
  if (!type) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, type);
}

const ClipDataState& clip_data_state(PyObject* obj) { return state_of(obj); }

Ref make_clip_data(ClipContent content, std::vector<std::string> files,
                   std::vector<std::string> tags, Ref change_type, Ref metadata,
                   std::optional<double> timestamp, std::optional<uint64_t> sequence) {
  ClipDataState s;
  s.content = std::move(content);
  s.files = std::move(files);
  s.tags = std::move(tags);
  // Kind and metadata are made before the counter is read, so a failed allocation here uses up no
  // sequence number; a passed change_type must be a ChangeType, as kind_of relies on it.
  s.change_type = change_type ? std::move(change_type) : make_change_type(kText);
  if (!s.change_type) return {};
  s.metadata = metadata ? std::move(metadata) : Ref::steal(PyDict_New());
  if (!s.metadata) return {};
  s.timestamp = timestamp ? *timestamp : platform::epoch_seconds();
  s.sequence = sequence ? *sequence : record_sequence.take();
  return host::make_boxed<ClipDataState>(clip_data_type(), std::move(s));
}

}  // namespace clipboard
