// KeyData: one key event record, with its dict, JSON and pickle forms.
#include <optional>
#include <string>
#include <utility>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/types.hpp"
#include "../platform/clock.hpp"
#include "keys.hpp"
#include "py_util.hpp"
#include "record_forms.hpp"
#include "types.hpp"

namespace keyboard_mouse {
namespace {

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
    event_type = key_event_type_of(type_obj);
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
  r.sequence = sequence ? *sequence : record_numbers().take();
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
                Ref::steal(PyUnicode_FromString(key_event_type_name(r.event_type)))) ||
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
  r.sequence = sequence ? *sequence : record_numbers().take();
  return make_key(std::move(r));
}

Ref key_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_dict", {host::required("data")});
  PyObject* data = nullptr;
  if (!sig.parse(args, nargs, kwnames, data)) return {};
  return key_from_dict_impl(data);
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

}  // namespace

PyTypeObject* key_data_type() { return key_data_lazy.get(); }

const KeyRecord* as_key_data(PyObject* obj) {
  return key_data_lazy.is(obj) ? &key_of(obj) : nullptr;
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
  r.sequence = record_numbers().take();
  return make_key(std::move(r));
}

}  // namespace keyboard_mouse
