// MouseData: one mouse event record, with its dict, JSON and pickle forms.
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
  r.sequence = sequence ? *sequence : record_numbers().take();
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
  r.sequence = sequence ? *sequence : record_numbers().take();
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

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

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

PyTypeObject* mouse_data_type() { return mouse_data_lazy.get(); }

const MouseRecord* as_mouse_data(PyObject* obj) {
  return mouse_data_lazy.is(obj) ? &mouse_of(obj) : nullptr;
}

Ref mouse_data_now(int32_t x, int32_t y, uint8_t event_type, std::string button, int32_t delta) {
  MouseRecord r;
  r.x = x;
  r.y = y;
  r.event_type = event_type;
  r.button = std::move(button);
  r.delta = delta;
  r.timestamp = platform::epoch_milliseconds();
  r.sequence = record_numbers().take();
  return host::make_boxed<MouseRecord>(mouse_data_type(), std::move(r));
}

}  // namespace keyboard_mouse
