// The module-level surface: the from_keyboard / from_mouse sources and the
// write_to_keyboard / write_to_mouse sinks with their operator, observable and
// handler classes.
#include "toplevel.hpp"

#include <string>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"
#include "../source_support/sink_classes.hpp"
#include "dispatcher.hpp"
#include "keys.hpp"
#include "py_util.hpp"
#include "types.hpp"

namespace keyboard_mouse {
namespace {

using host::Ref;

// Sources ---------------------------------------------------------------------------

template <PyTypeObject* (*DispatcherType)(), const char* Name>
Ref from_device(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      Name, {host::optional("backend"), host::optional("interval"), host::optional("filter_self"),
             host::optional("auto_start"), host::optional("self_filter")});
  PyObject *backend_obj = nullptr, *interval_obj = nullptr, *filter_obj = nullptr,
           *auto_obj = nullptr, *self_filter = Py_None;
  if (!sig.parse(args, nargs, kwnames, backend_obj, interval_obj, filter_obj, auto_obj,
                 self_filter)) {
    return {};
  }
  std::string backend = "auto";
  double interval = 0.05;
  bool filter_self = true, auto_start = true;
  if (backend_obj && !host::to_string(backend_obj, "backend", backend)) return {};
  if (interval_obj && !host::to_f64(interval_obj, "interval", interval)) return {};
  if (filter_obj && !host::to_bool(filter_obj, "filter_self", filter_self)) return {};
  if (auto_obj && !host::to_bool(auto_obj, "auto_start", auto_start)) return {};
  PyTypeObject* type = DispatcherType();
  if (!type) return {};
  Ref call_args = Ref::steal(Py_BuildValue("(NdNOn)", host::from_string(backend).release(),
                                           interval, Ref::boolean(filter_self).release(),
                                           self_filter, static_cast<Py_ssize_t>(32)));
  if (!call_args) return {};
  Ref dispatcher =
      Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(type), call_args.get(), nullptr));
  if (!dispatcher) return {};
  if (auto_start && !call_method(dispatcher.get(), "start")) return {};
  Ref subject = Ref::steal(PyObject_GetAttrString(dispatcher.get(), "subject"));
  if (!subject) return {};
  return Ref::steal(PyTuple_Pack(2, subject.get(), dispatcher.get()));
}

constexpr char kFromKeyboard[] = "from_keyboard";
constexpr char kFromMouse[] = "from_mouse";

// Sink classes ------------------------------------------------------------------------
//
// Operator (dispatcher) -> called with an upstream -> Observable (source,
// dispatcher) -> subscribe(on_next) -> Handler (on_next, dispatcher), which
// the upstream calls with each item.

struct DeviceSinkSettings {
  Ref dispatcher;
};

// Keyboard handler: the actions for one item. Presses and releases go
// straight to our own KeyboardDispatcher; anything else given as the
// dispatcher gets them as Python method calls.
bool key_action(PyObject* dispatcher, const std::string& name, bool press) {
  PyTypeObject* ours = keyboard_dispatcher_type();
  if (!ours) PyErr_Clear();  // then no instance of it exists either
  if (ours && Py_IS_TYPE(dispatcher, ours)) {
    return press ? keyboard_press(dispatcher, name) : keyboard_release(dispatcher, name);
  }
  Ref key = host::from_string(name);
  if (!key) return false;
  return static_cast<bool>(call_method(dispatcher, press ? "press" : "release", key.get()));
}

bool press_rule(PyObject* dispatcher, PyObject* dict, const std::string& name) {
  PyObject* is_press_obj = PyDict_GetItemString(dict, "is_press");
  if (!is_press_obj) {
    return key_action(dispatcher, name, true) && key_action(dispatcher, name, false);
  }
  bool is_press = false;
  if (!host::to_bool(is_press_obj, "is_press", is_press)) return false;
  return key_action(dispatcher, name, is_press);
}

bool keyboard_actions(PyObject* dispatcher, PyObject* item) {
  if (PyUnicode_Check(item)) return static_cast<bool>(call_method(dispatcher, "type_text", item));
  int32_t number = 0;
  if (converts_to_i32(item, number)) {
    std::string name = hex_key_name(static_cast<uint32_t>(number));
    return key_action(dispatcher, name, true) && key_action(dispatcher, name, false);
  }
  if (const KeyRecord* record = as_key_data(item)) {
    return key_action(dispatcher, record->key_name, record->is_press);
  }
  if (!PyDict_Check(item)) return true;
  if (PyObject* text = PyDict_GetItemString(item, "text")) {
    std::string ignored;
    if (!host::to_string(text, "text", ignored)) return false;
    return static_cast<bool>(call_method(dispatcher, "type_text", text));
  }
  if (PyObject* key = PyDict_GetItemString(item, "key")) {
    std::string name;
    if (!host::to_string(key, "key", name)) return false;
    return press_rule(dispatcher, item, name);
  }
  if (PyObject* code_obj = PyDict_GetItemString(item, "key_code")) {
    uint32_t code = 0;
    if (!host::to_u32(code_obj, "key_code", code)) return false;
    return press_rule(dispatcher, item, hex_key_name(code));
  }
  return true;
}

// Mouse handler.
bool move_then_click(PyObject* dispatcher, int32_t x, int32_t y, PyObject* button) {
  Ref px = host::from_i64(x), py = host::from_i64(y);
  if (!px || !py) return false;
  return call_method(dispatcher, "move_to", px.get(), py.get()) &&
         call_method(dispatcher, "click", button);
}

bool click_with(PyObject* dispatcher, const char* button) {
  Ref name = Ref::steal(PyUnicode_FromString(button));
  return name && call_method(dispatcher, "click", name.get());
}

bool move_to(PyObject* dispatcher, int32_t x, int32_t y) {
  Ref px = host::from_i64(x), py = host::from_i64(y);
  return px && py && call_method(dispatcher, "move_to", px.get(), py.get());
}

bool scroll(PyObject* dispatcher, int32_t delta) {
  Ref d = host::from_i64(delta);
  return d && call_method(dispatcher, "scroll", d.get());
}

// Kinds 1 to 6 of a tuple and of a MouseData: downs move and click, ups click.
bool button_kind(PyObject* dispatcher, uint8_t kind, int32_t x, int32_t y, const char* button) {
  if (kind % 2 == 1) {
    Ref name = Ref::steal(PyUnicode_FromString(button));
    return name && move_then_click(dispatcher, x, y, name.get());
  }
  return click_with(dispatcher, button);
}

const char* button_for_kind(uint8_t kind) {
  return kind <= 2 ? "left" : kind <= 4 ? "right" : "middle";
}

bool mouse_record_actions(PyObject* dispatcher, const MouseRecord& md) {
  switch (md.event_type) {
    case 0:
    case 8:
      return move_to(dispatcher, md.x, md.y);
    case 1: case 3: case 5: {
      Ref button = host::from_string(md.button);
      return button && move_then_click(dispatcher, md.x, md.y, button.get());
    }
    case 2: case 4: case 6: {
      Ref button = host::from_string(md.button);
      return button && call_method(dispatcher, "click", button.get());
    }
    case 7:
      return scroll(dispatcher, md.delta);
    default:
      return true;
  }
}

bool mouse_sequence_actions(PyObject* dispatcher, PyObject* seq, Py_ssize_t size) {
  auto item_at = [&](Py_ssize_t i) { return Ref::steal(PySequence_GetItem(seq, i)); };
  Ref x_obj = item_at(0), y_obj = item_at(1), t_obj = item_at(2);
  if (!x_obj || !y_obj || !t_obj) return false;
  int32_t x = 0, y = 0;
  uint8_t t = 0;
  if (!to_i32(x_obj.get(), "x", x) || !to_i32(y_obj.get(), "y", y) ||
      !to_u8(t_obj.get(), "event_type", t)) {
    return false;
  }
  if (t == 0) return move_to(dispatcher, x, y);
  if (t <= 6) return button_kind(dispatcher, t, x, y, button_for_kind(t));
  if (t == 7) {
    int32_t delta = y;
    if (size > 3) {
      Ref d_obj = item_at(3);
      if (!d_obj || !to_i32(d_obj.get(), "delta", delta)) return false;
    }
    return scroll(dispatcher, delta);
  }
  return true;
}

// An int key of the mouse dict, `fallback` when missing.
bool dict_int(PyObject* dict, const char* key, int32_t fallback, int32_t& out) {
  PyObject* value = PyDict_GetItemString(dict, key);
  if (!value) {
    out = fallback;
    return true;
  }
  return to_i32(value, key, out);
}

bool mouse_dict_actions(PyObject* dispatcher, PyObject* dict) {
  int32_t x = 0, y = 0;
  if (!dict_int(dict, "x", 0, x) || !dict_int(dict, "y", 0, y)) return false;
  Ref event;
  if (PyObject* value = PyDict_GetItemString(dict, "event")) {
    std::string ignored;
    if (!host::to_string(value, "event", ignored)) return false;
    // Full Unicode lower-casing, the interpreter's own.
    event = call_method(value, "lower");
  } else {
    event = Ref::steal(PyUnicode_FromString("move"));
  }
  if (!event) return false;
  std::string name;
  if (!host::to_string(event.get(), "event", name)) return false;

  if (name == "move") return move_to(dispatcher, x, y);
  if (name == "left" || name == "click" || name == "left_click") {
    Ref button;
    if (PyObject* value = PyDict_GetItemString(dict, "button")) {
      std::string ignored;
      if (!host::to_string(value, "button", ignored)) return false;
      button = Ref::borrow(value);
    } else {
      button = Ref::steal(PyUnicode_FromString("left"));
    }
    return button && move_then_click(dispatcher, x, y, button.get());
  }
  if (name == "right" || name == "right_click") return button_kind(dispatcher, 3, x, y, "right");
  if (name == "middle" || name == "middle_click") return button_kind(dispatcher, 5, x, y, "middle");
  if (name == "scroll") {
    int32_t delta = 0;
    return dict_int(dict, "delta", 120, delta) && scroll(dispatcher, delta);
  }
  if (name == "drag") {
    int32_t v[4] = {};
    if (!dict_int(dict, "from_x", x, v[0]) || !dict_int(dict, "from_y", y, v[1]) ||
        !dict_int(dict, "to_x", x, v[2]) || !dict_int(dict, "to_y", y, v[3])) {
      return false;
    }
    Ref a = host::from_i64(v[0]), b = host::from_i64(v[1]), c = host::from_i64(v[2]),
        d = host::from_i64(v[3]);
    return a && b && c && d && call_method(dispatcher, "drag", a.get(), b.get(), c.get(), d.get());
  }
  return true;
}

bool mouse_actions(PyObject* dispatcher, PyObject* item) {
  if (const MouseRecord* record = as_mouse_data(item)) return mouse_record_actions(dispatcher, *record);
  if (!PyUnicode_Check(item) && !PyDict_Check(item) && PySequence_Check(item)) {
    Py_ssize_t size = PySequence_Size(item);
    if (size < 0) return false;
    if (size >= 3) return mouse_sequence_actions(dispatcher, item, size);
  }
  if (PyDict_Check(item)) return mouse_dict_actions(dispatcher, item);
  return true;
}

// The handler performs the item's actions; if one raises, the item goes no
// further and the exception reaches whoever delivered it. Otherwise the item
// is passed on, and whatever the downstream does with it is its own affair.
template <bool (*Actions)(PyObject*, PyObject*)>
struct DeviceSink : source_support::SinkDefaults {
  using Settings = DeviceSinkSettings;
  static int visit(const Settings& s, visitproc visit, void* arg) {
    Py_VISIT(s.dispatcher.get());
    return 0;
  }
  static constexpr const char* kOperatorCallName = "__call__";
  static constexpr const char* kSubscribeDoc = "subscribe($self, on_next)\n--\n\n";
  static constexpr const char* kHandlerCallName = "__call__";

  static Ref handle(const source_support::SinkHandler<Settings>& handler, PyObject* item) {
    // The handler may be released by an action or by the downstream.
    Ref downstream = handler.on_next, dispatcher = handler.settings.dispatcher;
    if (!Actions(dispatcher.get(), item)) {
      host::ensure_error_set();
      return {};
    }
    host::call_dropping_failure(downstream.get(), item);
    return Ref::none();
  }
};

struct KeyboardSink : DeviceSink<keyboard_actions> {
  static constexpr const char* kOperatorQualifiedName = "tidewire._WriteKeyboardOperator";
  static constexpr const char* kOperatorDoc = "WriteKeyboardOp：键盘写入操作符，接收上游 Observable";
  static constexpr const char* kObservableQualifiedName = "tidewire._WriteKeyboardObservable";
  static constexpr const char* kObservableDoc =
      "WriteKeyboardObs：包装上游 Observable，实现 subscribe 方法";
  static constexpr const char* kHandlerQualifiedName = "tidewire._WriteKeyboardHandler";
  static constexpr const char* kHandlerDoc =
      "WriteKeyboardHandler：处理每个值，写入键盘事件后透传给下游";
};

struct MouseSink : DeviceSink<mouse_actions> {
  static constexpr const char* kOperatorQualifiedName = "tidewire._WriteMouseOperator";
  static constexpr const char* kOperatorDoc = "WriteMouseOp：鼠标写入操作符，接收上游 Observable";
  static constexpr const char* kObservableQualifiedName = "tidewire._WriteMouseObservable";
  static constexpr const char* kObservableDoc =
      "WriteMouseObs：包装上游 Observable，实现 subscribe 方法";
  static constexpr const char* kHandlerQualifiedName = "tidewire._WriteMouseHandler";
  static constexpr const char* kHandlerDoc =
      "WriteMouseHandler：处理每个值，执行鼠标操作后透传给下游";
};

using KeyboardSinkClasses = source_support::SinkClasses<KeyboardSink>;
using MouseSinkClasses = source_support::SinkClasses<MouseSink>;

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Sink functions ------------------------------------------------------------------------

// A dispatcher of the right class, or an object whose `dispatcher` attribute
// is one (a KeySubject / MouseSubject).
template <PyTypeObject* (*DispatcherType)(), class SinkClasses>
Ref write_to_device(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name,
                    const char* message) {
  const host::Signature sig(name, {host::required("dispatcher")});
  PyObject* target = nullptr;
  if (!sig.parse(args, nargs, kwnames, target)) return {};
  PyTypeObject* type = DispatcherType();
  if (!type) return {};
  Ref dispatcher;
  if (Py_TYPE(target) == type) {
    dispatcher = Ref::borrow(target);
  } else {
    Ref inner = Ref::steal(PyObject_GetAttrString(target, "dispatcher"));
    if (!inner) PyErr_Clear();
    if (inner && Py_TYPE(inner.get()) == type) dispatcher = std::move(inner);
  }
  if (!dispatcher) return host::raise(PyExc_TypeError, message);
  return SinkClasses::make_operator(DeviceSinkSettings{std::move(dispatcher)});
}

Ref write_to_keyboard(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_to_device<keyboard_dispatcher_type, KeyboardSinkClasses>(
      args, nargs, kwnames, "write_to_keyboard",
      "write_to_keyboard 第一个参数必须是 KeyboardDispatcher 或 KeySubject");
}

Ref write_to_mouse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_to_device<mouse_dispatcher_type, MouseSinkClasses>(
      args, nargs, kwnames, "write_to_mouse",
      "write_to_mouse 第一个参数必须是 MouseDispatcher 或 MouseSubject");
}

}  // namespace

PyMethodDef from_keyboard_def = {
    "from_keyboard",
    host::cfunc(host::fastcall<from_device<keyboard_dispatcher_type, kFromKeyboard>>), kFast,
    "from_keyboard(backend=\"auto\", interval=0.05, filter_self=True, auto_start=True, "
    "self_filter=None)\n--\n\n从键盘创建设 Subject + Dispatcher 元组"};
PyMethodDef from_mouse_def = {
    "from_mouse", host::cfunc(host::fastcall<from_device<mouse_dispatcher_type, kFromMouse>>),
    kFast,
    "from_mouse(backend=\"auto\", interval=0.05, filter_self=True, auto_start=True, "
    "self_filter=None)\n--\n\n从鼠标创建 Subject + Dispatcher 元组"};
PyMethodDef write_to_keyboard_def = {"write_to_keyboard",
                                     host::cfunc(host::fastcall<write_to_keyboard>), kFast,
                                     "write_to_keyboard(dispatcher)\n--\n\n创建键盘写入操作符"};
PyMethodDef write_to_mouse_def = {"write_to_mouse", host::cfunc(host::fastcall<write_to_mouse>),
                                  kFast, "write_to_mouse(dispatcher)\n--\n\n创建鼠标写入操作符"};

PyTypeObject* write_keyboard_operator_type() { return KeyboardSinkClasses::operator_type(); }
PyTypeObject* write_keyboard_observable_type() { return KeyboardSinkClasses::observable_type(); }
PyTypeObject* write_keyboard_handler_type() { return KeyboardSinkClasses::handler_type(); }
PyTypeObject* write_mouse_operator_type() { return MouseSinkClasses::operator_type(); }
PyTypeObject* write_mouse_observable_type() { return MouseSinkClasses::observable_type(); }
PyTypeObject* write_mouse_handler_type() { return MouseSinkClasses::handler_type(); }

}  // namespace keyboard_mouse
