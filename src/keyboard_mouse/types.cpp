#include "types.hpp"

#include <cstdio>
#include <utility>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/types.hpp"
#include "../platform/clock.hpp"
#include "keys.hpp"
#include "py_util.hpp"
#include "utf8.hpp"

namespace keyboard_mouse {

namespace {

using host::Ref;

// One numbering for key and mouse records, process-wide, so records built on
// a consumer thread and on Python threads at the same moment never share one.
platform::SequenceCounter record_numbers;

// Enumerations ------------------------------------------------------------------
//
// The three classes share one implementation; each differs in its value type,
// its names and its class name.

struct KeyEventTypeInfo {
  using Value = uint8_t;
  static constexpr const char* kClass = "KeyEventType";
  static constexpr std::pair<const char*, int> kMembers[] = {
      {"KEY_DOWN", 0}, {"KEY_UP", 1}, {"KEY_HOLD", 2}};
  static bool convert(PyObject* obj, const char* arg, Value& out) { return to_u8(obj, arg, out); }
  static PyTypeObject* type() { return key_event_type_type(); }
};

struct MouseEventTypeInfo {
  using Value = uint8_t;
  static constexpr const char* kClass = "MouseEventType";
  static constexpr std::pair<const char*, int> kMembers[] = {
      {"MOVE", 0},       {"LEFT_DOWN", 1},   {"LEFT_UP", 2},
      {"RIGHT_DOWN", 3}, {"RIGHT_UP", 4},    {"MIDDLE_DOWN", 5},
      {"MIDDLE_UP", 6},  {"SCROLL", 7},      {"DRAG", 8}};
  static bool convert(PyObject* obj, const char* arg, Value& out) { return to_u8(obj, arg, out); }
  static PyTypeObject* type() { return mouse_event_type_type(); }
};

struct KeyModifierInfo {
  using Value = int32_t;
  static constexpr const char* kClass = "KeyModifier";
  static constexpr std::pair<const char*, int> kMembers[] = {
      {"NONE", 0},      {"SHIFT", 1},   {"CTRL", 2},    {"ALT", 4},     {"WIN", 8},
      {"CAPSLOCK", 16}, {"LSHIFT", 32}, {"RSHIFT", 64}, {"LCTRL", 128}, {"RCTRL", 256}};
  static bool convert(PyObject* obj, const char* arg, Value& out) { return to_i32(obj, arg, out); }
  static PyTypeObject* type() { return key_modifier_type(); }
};

template <class Info>
using EnumValue = typename Info::Value;

template <class Info>
EnumValue<Info> enum_value(PyObject* self) {
  return host::native<EnumValue<Info>>(self);
}

// Only exact table values have a name; a combination of modifier bits is
// "UNKNOWN" like any value outside the table.
template <class Info>
const char* enum_name(EnumValue<Info> value) {
  for (const auto& [name, member] : Info::kMembers) {
    if (member == static_cast<int>(value)) return name;
  }
  return "UNKNOWN";
}

template <class Info>
Ref enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(Info::kClass, {host::required("value")});
  PyObject* value_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, value_obj)) return {};
  EnumValue<Info> value{};
  if (!Info::convert(value_obj, "value", value)) return {};
  return host::make_boxed<EnumValue<Info>>(type, value);
}

template <class Info>
Ref enum_int(PyObject* self) {
  return host::from_i64(enum_value<Info>(self));
}

template <class Info>
Ref enum_str(PyObject* self) {
  return Ref::steal(PyUnicode_FromString(enum_name<Info>(enum_value<Info>(self))));
}

template <class Info>
Ref enum_repr(PyObject* self) {
  EnumValue<Info> value = enum_value<Info>(self);
  return Ref::steal(PyUnicode_FromFormat("%s.%s(%lld)", Info::kClass, enum_name<Info>(value),
                                         static_cast<long long>(value)));
}

// `==` accepts anything that converts to the value type first, then an
// instance of the same class; `!=` negates the interpreter's own `==`. Order
// comparisons are not defined.
template <class Info>
Ref enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    int equal = PyObject_RichCompareBool(self, other, Py_EQ);
    if (equal < 0) return {};
    return Ref::boolean(!equal);
  }
  if (op != Py_EQ) return Ref::borrow(Py_NotImplemented);
  EnumValue<Info> mine = enum_value<Info>(self);
  EnumValue<Info> theirs{};
  if (Info::convert(other, "other", theirs)) return Ref::boolean(mine == theirs);
  PyErr_Clear();
  if (Py_TYPE(other) == Py_TYPE(self)) return Ref::boolean(mine == enum_value<Info>(other));
  return Ref::boolean(false);
}

template <class Info>
PyObject* enum_richcompare_slot(PyObject* self, PyObject* other, int op) {
  return host::guarded([&] { return enum_richcompare<Info>(self, other, op); }).release();
}

template <class Info>
PyObject* enum_int_slot(PyObject* self) {
  return host::guarded([&] { return enum_int<Info>(self); }).release();
}

// The result of `|` and `&` is a plain int. Only a KeyModifier on the left
// gets here with a result; there is no reflected form.
template <bool Or>
Ref modifier_combine(PyObject* left, PyObject* right) {
  PyTypeObject* type = key_modifier_type();
  if (!type) return {};
  if (Py_TYPE(left) != type) return Ref::borrow(Py_NotImplemented);
  int32_t a = enum_value<KeyModifierInfo>(left);
  int32_t b = 0;
  if (Py_TYPE(right) == type) {
    b = enum_value<KeyModifierInfo>(right);
  } else if (!converts_to_i32(right, b)) {
    return host::raise(PyExc_TypeError, Or ? "KeyModifier.__or__ requires KeyModifier or int"
                                           : "KeyModifier.__and__ requires KeyModifier or int");
  }
  return host::from_i64(Or ? (a | b) : (a & b));
}

template <bool Or>
PyObject* modifier_combine_slot(PyObject* left, PyObject* right) {
  return host::guarded([&] { return modifier_combine<Or>(left, right); }).release();
}

#define ENUM_SLOTS(Info, doc)                                                          \
  {Py_tp_new, reinterpret_cast<void*>(host::newfunc<enum_new<Info>>)},                 \
      {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<EnumValue<Info>>)},  \
      {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<enum_repr<Info>>)},          \
      {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<enum_str<Info>>)},            \
      {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare_slot<Info>)},       \
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},              \
      {Py_nb_int, reinterpret_cast<void*>(enum_int_slot<Info>)},                       \
      {Py_tp_doc, const_cast<char*>(doc)}

PyType_Slot key_event_type_slots[] = {
    ENUM_SLOTS(KeyEventTypeInfo, "KeyEventType(value)\n--\n\n"),
    {0, nullptr},
};
PyType_Slot mouse_event_type_slots[] = {
    ENUM_SLOTS(MouseEventTypeInfo, "MouseEventType(value)\n--\n\n"),
    {0, nullptr},
};
PyType_Slot key_modifier_slots[] = {
    ENUM_SLOTS(KeyModifierInfo, "KeyModifier(value)\n--\n\n"),
    {Py_nb_or, reinterpret_cast<void*>(modifier_combine_slot<true>)},
    {Py_nb_and, reinterpret_cast<void*>(modifier_combine_slot<false>)},
    {0, nullptr},
};
#undef ENUM_SLOTS

PyType_Spec key_event_type_spec = {"tidewire.KeyEventType", sizeof(host::Boxed<uint8_t>), 0,
                                   Py_TPFLAGS_DEFAULT, key_event_type_slots};
PyType_Spec mouse_event_type_spec = {"tidewire.MouseEventType", sizeof(host::Boxed<uint8_t>), 0,
                                     Py_TPFLAGS_DEFAULT, mouse_event_type_slots};
PyType_Spec key_modifier_spec = {"tidewire.KeyModifier", sizeof(host::Boxed<int32_t>), 0,
                                 Py_TPFLAGS_DEFAULT, key_modifier_slots};

// Builds the type once and gives it one instance per member as a class
// attribute, in table order.
template <class Info>
class EnumType {
 public:
  explicit EnumType(PyType_Spec* type_spec) : lazy_(type_spec) {}
  PyTypeObject* get() {
    PyTypeObject* type = lazy_.get();
    if (!type || members_added_) return type;
    for (const auto& [name, value] : Info::kMembers) {
      Ref member = host::make_boxed<EnumValue<Info>>(type, static_cast<EnumValue<Info>>(value));
      if (!member || PyDict_SetItemString(type->tp_dict, name, member.get()) < 0) return nullptr;
    }
    PyType_Modified(type);
    members_added_ = true;
    return type;
  }

 private:
  host::LazyType lazy_;
  bool members_added_ = false;  // guarded by the interpreter lock
};

EnumType<KeyEventTypeInfo> key_event_type_lazy(&key_event_type_spec);
EnumType<MouseEventTypeInfo> mouse_event_type_lazy(&mouse_event_type_spec);
EnumType<KeyModifierInfo> key_modifier_lazy(&key_modifier_spec);

// Record helpers ------------------------------------------------------------------

// The text form's quoting: backslash before a double quote or a backslash,
// \t \r \n for those three, \u{hex} for other control characters.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
          out += buffer;
        } else {
          out.append(text, start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

// The dict keys, made and interned once per key: building them on every
// to_dict / from_dict call cost more than all the rest of the call. Kept for
// the life of the process; only touched with the interpreter lock held.
#define DICT_KEY(text)                                  \
  ([]() -> PyObject* {                                  \
    static PyObject* key = nullptr;                     \
    if (!key) key = PyUnicode_InternFromString(text);   \
    return key;                                         \
  }())

bool set_item(PyObject* dict, PyObject* key, Ref value) {
  return key && value && PyDict_SetItem(dict, key, value.get()) == 0;
}

Ref optional_string(const std::optional<std::string>& text) {
  return text ? host::from_string(*text) : Ref::none();
}

// A key of a dict given to from_dict: borrowed, null when missing (with no
// error set) or on a lookup failure (error set).
PyObject* lookup(PyObject* dict, PyObject* key, bool& failed) {
  if (!key) {
    failed = true;
    return nullptr;
  }
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (!found && PyErr_Occurred()) failed = true;
  return found;
}

Ref import_call(const char* module_name, const char* function, PyObject* arg) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) return {};
  return call_method(module.get(), function, arg);
}

bool expect_decoded_dict(PyObject* obj) {
  if (PyDict_Check(obj)) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(obj)->tp_name);
  return false;
}

bool expect_bytes(PyObject* obj, const char* arg) {
  return PyBytes_Check(obj) ? true : host::cannot_convert(arg, obj, "PyBytes");
}

void warn_untrusted(const char* class_name) {
  host::write_fd(2, std::string("[WARN] ") + class_name +
                        ".from_pickle: loading untrusted pickle data\n");
}

// KeyData -----------------------------------------------------------------------

const KeyRecord& key_of(PyObject* self) { return host::native<KeyRecord>(self); }

Ref make_key(KeyRecord record) {
  return host::make_boxed<KeyRecord>(key_data_type(), std::move(record));
}

Ref key_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "KeyData", {host::required("key_code"), host::optional("key_name"),
                  host::optional("is_press"), host::optional("event_type"),
                  host::optional("modifiers"), host::optional("timestamp"),
                  host::optional("sequence"), host::optional("window_title")});
  PyObject *code_obj = nullptr, *name_obj = nullptr, *press_obj = nullptr, *type_obj = nullptr,
           *modifiers_obj = nullptr, *timestamp_obj = nullptr, *sequence_obj = nullptr,
           *title_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, code_obj, name_obj, press_obj, type_obj, modifiers_obj,
                       timestamp_obj, sequence_obj, title_obj)) {
    return {};
  }
  KeyRecord r;
  std::optional<std::string> name;
  if (!host::to_u32(code_obj, "key_code", r.key_code)) return {};
  if (!host::to_optional_string(name_obj, "key_name", name)) return {};
  if (press_obj && !host::to_bool(press_obj, "is_press", r.is_press)) return {};
  std::optional<uint8_t> event_type;
  if (type_obj && type_obj != Py_None) {
    PyTypeObject* kind = key_event_type_type();
    if (!kind) return {};
    if (Py_TYPE(type_obj) != kind) {
      host::cannot_convert("event_type", type_obj, "KeyEventType");
      return {};
    }
    event_type = enum_value<KeyEventTypeInfo>(type_obj);
  }
  if (modifiers_obj && !to_i32(modifiers_obj, "modifiers", r.modifiers)) return {};
  std::optional<int64_t> timestamp;
  if (timestamp_obj && timestamp_obj != Py_None) {
    int64_t value = 0;
    if (!host::to_i64(timestamp_obj, "timestamp", value)) return {};
    timestamp = value;
  }
  std::optional<uint64_t> sequence;
  if (sequence_obj && sequence_obj != Py_None) {
    uint64_t value = 0;
    if (!host::to_u64(sequence_obj, "sequence", value)) return {};
    sequence = value;
  }
  if (!host::to_optional_string(title_obj, "window_title", r.window_title)) return {};

  // Everything converted: only now is a sequence number taken, after the
  // timestamp, so a failed call never uses one up.
  r.key_name = name && !name->empty() ? std::move(*name) : key_name_for_code(r.key_code);
  r.timestamp = timestamp ? *timestamp : platform::epoch_milliseconds();
  r.sequence = sequence ? *sequence : record_numbers.take();
  r.event_type = event_type ? *event_type : (r.is_press ? 0 : 1);
  return host::make_boxed<KeyRecord>(type, std::move(r));
}

Ref key_data_now_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("now", {host::required("key_code"), host::required("is_press"),
                                           host::optional("modifiers"),
                                           host::optional("window_title")});
  PyObject *code_obj = nullptr, *press_obj = nullptr, *modifiers_obj = nullptr,
           *title_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, code_obj, press_obj, modifiers_obj, title_obj)) return {};
  uint32_t code = 0;
  bool is_press = false;
  int32_t modifiers = 0;
  std::optional<std::string> title;
  if (!host::to_u32(code_obj, "key_code", code)) return {};
  if (!host::to_bool(press_obj, "is_press", is_press)) return {};
  if (modifiers_obj && modifiers_obj != Py_None && !to_i32(modifiers_obj, "modifiers", modifiers)) {
    return {};
  }
  if (!host::to_optional_string(title_obj, "window_title", title)) return {};
  return key_data_now(code, is_press, modifiers, std::move(title));
}

Ref key_to_dict(PyObject* self) {
  const KeyRecord& r = key_of(self);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  PyObject* d = dict.get();
  if (!set_item(d, DICT_KEY("key_code"), host::from_u64(r.key_code)) ||
      !set_item(d, DICT_KEY("key_name"), host::from_string(r.key_name)) ||
      !set_item(d, DICT_KEY("is_press"), Ref::boolean(r.is_press)) ||
      !set_item(d, DICT_KEY("event_type"), host::from_u64(r.event_type)) ||
      !set_item(d, DICT_KEY("event_type_name"),
                Ref::steal(PyUnicode_FromString(enum_name<KeyEventTypeInfo>(r.event_type)))) ||
      !set_item(d, DICT_KEY("modifiers"), host::from_i64(r.modifiers)) ||
      !set_item(d, DICT_KEY("timestamp"), host::from_i64(r.timestamp)) ||
      !set_item(d, DICT_KEY("sequence"), host::from_u64(r.sequence)) ||
      !set_item(d, DICT_KEY("window_title"), optional_string(r.window_title))) {
    return {};
  }
  return dict;
}

Ref key_from_dict_impl(PyObject* data) {
  if (!host::expect_dict(data, "data")) return {};
  bool failed = false;
  KeyRecord r;
  r.is_press = false;
  if (PyObject* v = lookup(data, DICT_KEY("key_code"), failed); v && !host::to_u32(v, "key_code", r.key_code)) return {};
  if (failed) return {};
  if (PyObject* v = lookup(data, DICT_KEY("key_name"), failed); v && !host::to_string(v, "key_name", r.key_name)) return {};
  if (failed) return {};
  if (PyObject* v = lookup(data, DICT_KEY("is_press"), failed); v && !host::to_bool(v, "is_press", r.is_press)) return {};
  if (failed) return {};
  std::optional<uint8_t> event_type;
  if (PyObject* v = lookup(data, DICT_KEY("event_type"), failed)) {
    uint8_t value = 0;
    if (!to_u8(v, "event_type", value)) return {};
    event_type = value;
  }
  if (failed) return {};
  if (PyObject* v = lookup(data, DICT_KEY("modifiers"), failed); v && !to_i32(v, "modifiers", r.modifiers)) return {};
  if (failed) return {};
  std::optional<int64_t> timestamp;
  if (PyObject* v = lookup(data, DICT_KEY("timestamp"), failed)) {
    int64_t value = 0;
    if (!host::to_i64(v, "timestamp", value)) return {};
    timestamp = value;
  }
  if (failed) return {};
  std::optional<uint64_t> sequence;
  if (PyObject* v = lookup(data, DICT_KEY("sequence"), failed)) {
    uint64_t value = 0;
    if (!host::to_u64(v, "sequence", value)) return {};
    sequence = value;
  }
  if (failed) return {};
  if (PyObject* v = lookup(data, DICT_KEY("window_title"), failed);
      v && !host::to_optional_string(v, "window_title", r.window_title)) {
    return {};
  }
  if (failed) return {};
  // A missing key_name stays empty: from_dict reproduces what it is given.
  r.event_type = event_type ? *event_type : (r.is_press ? 0 : 1);
  r.timestamp = timestamp ? *timestamp : platform::epoch_milliseconds();
  r.sequence = sequence ? *sequence : record_numbers.take();
  return make_key(std::move(r));
}

Ref key_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_dict", {host::required("data")});
  PyObject* data = nullptr;
  if (!sig.parse(args, nargs, kwnames, data)) return {};
  return key_from_dict_impl(data);
}

Ref to_json_of(Ref dict) {
  if (!dict) return {};
  return import_call("json", "dumps", dict.get());
}

template <Ref (*FromDict)(PyObject*)>
Ref from_json_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_json", {host::required("s")});
  PyObject* text = nullptr;
  if (!sig.parse(args, nargs, kwnames, text)) return {};
  if (!PyUnicode_Check(text)) {
    host::cannot_convert("s", text, "PyString");
    return {};
  }
  Ref decoded = import_call("json", "loads", text);
  if (!decoded || !expect_decoded_dict(decoded.get())) return {};
  return FromDict(decoded.get());
}

Ref to_pickle_of(Ref dict) {
  if (!dict) return {};
  Ref bytes = import_call("pickle", "dumps", dict.get());
  if (bytes && !PyBytes_Check(bytes.get())) {
    return host::raise_format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'",
                              Py_TYPE(bytes.get())->tp_name);
  }
  return bytes;
}

template <Ref (*FromDict)(PyObject*)>
Ref from_pickle_impl(const char* class_name, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static const host::Signature sig("from_pickle",
                                   {host::required("data"), host::optional("trusted")});
  PyObject *data = nullptr, *trusted_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, data, trusted_obj)) return {};
  bool trusted = false;
  if (!expect_bytes(data, "data")) return {};
  if (trusted_obj && !host::to_bool(trusted_obj, "trusted", trusted)) return {};
  if (!trusted) warn_untrusted(class_name);
  Ref loaded = import_call("pickle", "loads", data);
  if (!loaded || !expect_decoded_dict(loaded.get())) return {};
  return FromDict(loaded.get());
}

Ref key_to_json(PyObject* self) { return to_json_of(key_to_dict(self)); }
Ref key_to_pickle(PyObject* self) { return to_pickle_of(key_to_dict(self)); }
Ref key_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_json_impl<key_from_dict_impl>(args, nargs, kwnames);
}
Ref key_from_pickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_pickle_impl<key_from_dict_impl>("KeyData", args, nargs, kwnames);
}

Ref key_text(PyObject* self) {
  const KeyRecord& r = key_of(self);
  std::string text = "KeyData(key_code=" + std::to_string(r.key_code) +
                     ", key_name=" + quoted(r.key_name) +
                     ", is_press=" + (r.is_press ? "true" : "false") +
                     ", event_type=" + std::to_string(r.event_type) +
                     ", modifiers=" + std::to_string(r.modifiers) +
                     ", timestamp=" + std::to_string(r.timestamp) +
                     ", seq=" + std::to_string(r.sequence) + ")";
  return host::from_string(text);
}

Ref key_get_key_code(PyObject* self) { return host::from_u64(key_of(self).key_code); }
Ref key_get_key_name(PyObject* self) { return host::from_string(key_of(self).key_name); }
Ref key_get_is_press(PyObject* self) { return Ref::boolean(key_of(self).is_press); }
Ref key_get_event_type(PyObject* self) {
  return host::make_boxed<uint8_t>(key_event_type_type(), key_of(self).event_type);
}
Ref key_get_modifiers(PyObject* self) { return host::from_i64(key_of(self).modifiers); }
Ref key_get_timestamp(PyObject* self) { return host::from_i64(key_of(self).timestamp); }
Ref key_get_sequence(PyObject* self) { return host::from_u64(key_of(self).sequence); }
Ref key_get_window_title(PyObject* self) { return optional_string(key_of(self).window_title); }

PyGetSetDef key_getset[] = {
    {"key_code", host::getter<key_get_key_code>, nullptr, nullptr, nullptr},
    {"key_name", host::getter<key_get_key_name>, nullptr, nullptr, nullptr},
    {"is_press", host::getter<key_get_is_press>, nullptr, nullptr, nullptr},
    {"event_type", host::getter<key_get_event_type>, nullptr, nullptr, nullptr},
    {"modifiers", host::getter<key_get_modifiers>, nullptr, nullptr, nullptr},
    {"timestamp", host::getter<key_get_timestamp>, nullptr, nullptr, nullptr},
    {"sequence", host::getter<key_get_sequence>, nullptr, nullptr, nullptr},
    {"window_title", host::getter<key_get_window_title>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef key_methods[] = {
    {"now", host::cfunc(host::fastcall<key_data_now_py>), kStatic,
     "now(key_code, is_press, modifiers=None, window_title=None)\n--\n\n"},
    {"to_dict", host::cfunc(host::noargs<key_to_dict>), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {"from_dict", host::cfunc(host::fastcall<key_from_dict>), kStatic, "from_dict(data)\n--\n\n"},
    {"to_json", host::cfunc(host::noargs<key_to_json>), METH_NOARGS, "to_json($self)\n--\n\n"},
    {"from_json", host::cfunc(host::fastcall<key_from_json>), kStatic, "from_json(s)\n--\n\n"},
    {"to_pickle", host::cfunc(host::noargs<key_to_pickle>), METH_NOARGS,
     "to_pickle($self)\n--\n\n使用 Python pickle 模块序列化为字节"},
    {"from_pickle", host::cfunc(host::fastcall<key_from_pickle>), kStatic,
     "from_pickle(data, trusted=False)\n--\n\n从 pickle 字节反序列化"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot key_data_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<key_data_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<KeyRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<key_text>)},
    {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<key_text>)},
    {Py_tp_getset, key_getset},
    {Py_tp_methods, key_methods},
    {Py_tp_doc, const_cast<char*>(
                    "KeyData(key_code, key_name=None, is_press=True, event_type=None, modifiers=0, "
                    "timestamp=None, sequence=None, window_title=None)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec key_data_spec = {"tidewire.KeyData", sizeof(host::Boxed<KeyRecord>), 0,
                             Py_TPFLAGS_DEFAULT, key_data_slots};
host::LazyType key_data_lazy(&key_data_spec);

// MouseData ---------------------------------------------------------------------

const MouseRecord& mouse_of(PyObject* self) { return host::native<MouseRecord>(self); }

// x, y, event_type, button and delta of the constructor and of now().
bool mouse_fields(PyObject* x_obj, PyObject* y_obj, PyObject* type_obj, PyObject* button_obj,
                  PyObject* delta_obj, MouseRecord& r) {
  std::optional<std::string> button;
  if (!to_i32(x_obj, "x", r.x) || !to_i32(y_obj, "y", r.y) ||
      !to_u8(type_obj, "event_type", r.event_type) ||
      !host::to_optional_string(button_obj, "button", button)) {
    return false;
  }
  if (delta_obj && !to_i32(delta_obj, "delta", r.delta)) return false;
  r.button = button ? std::move(*button) : "left";
  return true;
}

Ref mouse_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "MouseData", {host::required("x"), host::required("y"), host::required("event_type"),
                    host::optional("button"), host::optional("delta"),
                    host::optional("timestamp"), host::optional("sequence")});
  PyObject *x_obj = nullptr, *y_obj = nullptr, *type_obj = nullptr, *button_obj = nullptr,
           *delta_obj = nullptr, *timestamp_obj = nullptr, *sequence_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, x_obj, y_obj, type_obj, button_obj, delta_obj,
                       timestamp_obj, sequence_obj)) {
    return {};
  }
  MouseRecord r;
  if (!mouse_fields(x_obj, y_obj, type_obj, button_obj, delta_obj, r)) return {};
  std::optional<int64_t> timestamp;
  if (timestamp_obj && timestamp_obj != Py_None) {
    int64_t value = 0;
    if (!host::to_i64(timestamp_obj, "timestamp", value)) return {};
    timestamp = value;
  }
  std::optional<uint64_t> sequence;
  if (sequence_obj && sequence_obj != Py_None) {
    uint64_t value = 0;
    if (!host::to_u64(sequence_obj, "sequence", value)) return {};
    sequence = value;
  }
  r.timestamp = timestamp ? *timestamp : platform::epoch_milliseconds();
  r.sequence = sequence ? *sequence : record_numbers.take();
  return host::make_boxed<MouseRecord>(type, std::move(r));
}

Ref mouse_data_now_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "now", {host::required("x"), host::required("y"), host::required("event_type"),
              host::optional("button"), host::optional("delta")});
  PyObject *x_obj = nullptr, *y_obj = nullptr, *type_obj = nullptr, *button_obj = nullptr,
           *delta_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, x_obj, y_obj, type_obj, button_obj, delta_obj)) return {};
  MouseRecord r;
  if (!mouse_fields(x_obj, y_obj, type_obj, button_obj, delta_obj, r)) return {};
  return mouse_data_now(r.x, r.y, r.event_type, std::move(r.button), r.delta);
}

Ref mouse_to_dict(PyObject* self) {
  const MouseRecord& r = mouse_of(self);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  PyObject* d = dict.get();
  if (!set_item(d, DICT_KEY("x"), host::from_i64(r.x)) || !set_item(d, DICT_KEY("y"), host::from_i64(r.y)) ||
      !set_item(d, DICT_KEY("event_type"), host::from_u64(r.event_type)) ||
      !set_item(d, DICT_KEY("button"), host::from_string(r.button)) ||
      !set_item(d, DICT_KEY("delta"), host::from_i64(r.delta)) ||
      !set_item(d, DICT_KEY("timestamp"), host::from_i64(r.timestamp)) ||
      !set_item(d, DICT_KEY("sequence"), host::from_u64(r.sequence))) {
    return {};
  }
  return dict;
}

Ref mouse_from_dict_impl(PyObject* data) {
  if (!host::expect_dict(data, "data")) return {};
  bool failed = false;
  MouseRecord r;
  r.button = "left";
  if (PyObject* v = lookup(data, DICT_KEY("x"), failed); v && !to_i32(v, "x", r.x)) return {};
  if (failed) return {};
  if (PyObject* v = lookup(data, DICT_KEY("y"), failed); v && !to_i32(v, "y", r.y)) return {};
  if (failed) return {};
  if (PyObject* v = lookup(data, DICT_KEY("event_type"), failed); v && !to_u8(v, "event_type", r.event_type)) return {};
  if (failed) return {};
  if (PyObject* v = lookup(data, DICT_KEY("button"), failed); v && !host::to_string(v, "button", r.button)) return {};
  if (failed) return {};
  if (PyObject* v = lookup(data, DICT_KEY("delta"), failed); v && !to_i32(v, "delta", r.delta)) return {};
  if (failed) return {};
  std::optional<int64_t> timestamp;
  if (PyObject* v = lookup(data, DICT_KEY("timestamp"), failed)) {
    int64_t value = 0;
    if (!host::to_i64(v, "timestamp", value)) return {};
    timestamp = value;
  }
  if (failed) return {};
  std::optional<uint64_t> sequence;
  if (PyObject* v = lookup(data, DICT_KEY("sequence"), failed)) {
    uint64_t value = 0;
    if (!host::to_u64(v, "sequence", value)) return {};
    sequence = value;
  }
  if (failed) return {};
  r.timestamp = timestamp ? *timestamp : platform::epoch_milliseconds();
  r.sequence = sequence ? *sequence : record_numbers.take();
  return host::make_boxed<MouseRecord>(mouse_data_type(), std::move(r));
}

Ref mouse_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_dict", {host::required("data")});
  PyObject* data = nullptr;
  if (!sig.parse(args, nargs, kwnames, data)) return {};
  return mouse_from_dict_impl(data);
}

Ref mouse_to_json(PyObject* self) { return to_json_of(mouse_to_dict(self)); }
Ref mouse_to_pickle(PyObject* self) { return to_pickle_of(mouse_to_dict(self)); }
Ref mouse_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_json_impl<mouse_from_dict_impl>(args, nargs, kwnames);
}
Ref mouse_from_pickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_pickle_impl<mouse_from_dict_impl>("MouseData", args, nargs, kwnames);
}

Ref mouse_text(PyObject* self) {
  const MouseRecord& r = mouse_of(self);
  std::string text = "MouseData(x=" + std::to_string(r.x) + ", y=" + std::to_string(r.y) +
                     ", event_type=" + std::to_string(r.event_type) +
                     ", button=" + quoted(r.button) + ", delta=" + std::to_string(r.delta) +
                     ", timestamp=" + std::to_string(r.timestamp) +
                     ", seq=" + std::to_string(r.sequence) + ")";
  return host::from_string(text);
}

Ref mouse_get_x(PyObject* self) { return host::from_i64(mouse_of(self).x); }
Ref mouse_get_y(PyObject* self) { return host::from_i64(mouse_of(self).y); }
Ref mouse_get_event_type(PyObject* self) { return host::from_u64(mouse_of(self).event_type); }
Ref mouse_get_button(PyObject* self) { return host::from_string(mouse_of(self).button); }
Ref mouse_get_delta(PyObject* self) { return host::from_i64(mouse_of(self).delta); }
Ref mouse_get_timestamp(PyObject* self) { return host::from_i64(mouse_of(self).timestamp); }
Ref mouse_get_sequence(PyObject* self) { return host::from_u64(mouse_of(self).sequence); }

PyGetSetDef mouse_getset[] = {
    {"x", host::getter<mouse_get_x>, nullptr, nullptr, nullptr},
    {"y", host::getter<mouse_get_y>, nullptr, nullptr, nullptr},
    {"event_type", host::getter<mouse_get_event_type>, nullptr, nullptr, nullptr},
    {"button", host::getter<mouse_get_button>, nullptr, nullptr, nullptr},
    {"delta", host::getter<mouse_get_delta>, nullptr, nullptr, nullptr},
    {"timestamp", host::getter<mouse_get_timestamp>, nullptr, nullptr, nullptr},
    {"sequence", host::getter<mouse_get_sequence>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef mouse_methods[] = {
    {"now", host::cfunc(host::fastcall<mouse_data_now_py>), kStatic,
     "now(x, y, event_type, button=None, delta=0)\n--\n\n"},
    {"to_dict", host::cfunc(host::noargs<mouse_to_dict>), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {"from_dict", host::cfunc(host::fastcall<mouse_from_dict>), kStatic, "from_dict(data)\n--\n\n"},
    {"to_json", host::cfunc(host::noargs<mouse_to_json>), METH_NOARGS, "to_json($self)\n--\n\n"},
    {"from_json", host::cfunc(host::fastcall<mouse_from_json>), kStatic, "from_json(s)\n--\n\n"},
    {"to_pickle", host::cfunc(host::noargs<mouse_to_pickle>), METH_NOARGS,
     "to_pickle($self)\n--\n\n使用 Python pickle 模块序列化为字节"},
    {"from_pickle", host::cfunc(host::fastcall<mouse_from_pickle>), kStatic,
     "from_pickle(data, trusted=False)\n--\n\n从 pickle 字节反序列化"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot mouse_data_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<mouse_data_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<MouseRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<mouse_text>)},
    {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<mouse_text>)},
    {Py_tp_getset, mouse_getset},
    {Py_tp_methods, mouse_methods},
    {Py_tp_doc, const_cast<char*>("MouseData(x, y, event_type, button=None, delta=0, "
                                  "timestamp=None, sequence=None)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec mouse_data_spec = {"tidewire.MouseData", sizeof(host::Boxed<MouseRecord>), 0,
                               Py_TPFLAGS_DEFAULT, mouse_data_slots};
host::LazyType mouse_data_lazy(&mouse_data_spec);

}  // namespace

PyTypeObject* key_event_type_type() { return key_event_type_lazy.get(); }
PyTypeObject* mouse_event_type_type() { return mouse_event_type_lazy.get(); }
PyTypeObject* key_modifier_type() { return key_modifier_lazy.get(); }
PyTypeObject* key_data_type() { return key_data_lazy.get(); }
PyTypeObject* mouse_data_type() { return mouse_data_lazy.get(); }

const KeyRecord* as_key_data(PyObject* obj) {
  return key_data_lazy.is(obj) ? &key_of(obj) : nullptr;
}

const MouseRecord* as_mouse_data(PyObject* obj) {
  return mouse_data_lazy.is(obj) ? &mouse_of(obj) : nullptr;
}

Ref key_data_now(uint32_t key_code, bool is_press, int32_t modifiers,
                 std::optional<std::string> window_title) {
  KeyRecord r;
  r.key_code = key_code;
  r.key_name = key_name_for_code(key_code);
  r.is_press = is_press;
  r.event_type = is_press ? 0 : 1;
  r.modifiers = modifiers;
  r.window_title = std::move(window_title);
  r.timestamp = platform::epoch_milliseconds();
  r.sequence = record_numbers.take();
  return make_key(std::move(r));
}

Ref mouse_data_now(int32_t x, int32_t y, uint8_t event_type, std::string button, int32_t delta) {
  MouseRecord r;
  r.x = x;
  r.y = y;
  r.event_type = event_type;
  r.button = std::move(button);
  r.delta = delta;
  r.timestamp = platform::epoch_milliseconds();
  r.sequence = record_numbers.take();
  return host::make_boxed<MouseRecord>(mouse_data_type(), std::move(r));
}

}  // namespace keyboard_mouse
