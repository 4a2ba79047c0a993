// KeyboardDispatcher: the keyboard's Device and the key actions (press,
// release, tap, hotkey, type_text), each remembered as self events so the
// consumer drops what they cause.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../host/convert.hpp"
#include "dispatcher.hpp"
#include "input_dispatcher.hpp"
#include "keys.hpp"
#include "py_util.hpp"
#include "types.hpp"
#include "utf8.hpp"

namespace keyboard_mouse {
namespace {

// What the keyboard run sends and makes.
struct KeyboardDevice {
  using Event = RawKeyEvent;
  using Backend = KeyboardBackend;
  using Polling = PollingKeyboardBackend;
  static constexpr const char* kClass = "KeyboardDispatcher";
  static std::unique_ptr<Backend> x11_backend(InputDispatcherState& state) {
    return std::make_unique<X11KeyboardBackend>(state.interval_ms, state.unmapped_keys);
  }
  static std::unique_ptr<Backend>& slot(InputDispatcherState& state) { return state.keyboard_backend; }
  static bool is_self_event(InputDispatcherState& state, const Event& e) {
    return state.self_events.filter_key(platform::epoch_seconds(), e.key_code,
                                       e.kind == RawKeyEvent::release);
  }
  static Ref record(const Event& e) {
    return key_data_now(e.key_code, e.kind == RawKeyEvent::press, e.modifiers, std::nullopt);
  }
};

// The code for `key`, or ValueError "Unknown key: {key}".
std::optional<uint32_t> code_or_raise(const std::string& key) {
  std::optional<uint32_t> code = name_to_key_code(key);
  if (!code) {
    Ref text = host::from_string(key);
    if (text) {
      Ref message = Ref::steal(PyUnicode_FromFormat("Unknown key: %U", text.get()));
      if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    }
  }
  return code;
}

void say_press(uint32_t code) {
  say("[keyboard_mouse] press_key: 仅在 Windows 下支持，跳过 key_code=" + std::to_string(code));
}
void say_release(uint32_t code) {
  say("[keyboard_mouse] release_key: 仅在 Windows 下支持，跳过 key_code=" + std::to_string(code));
}

// One key event for virtual-key code `code` (named `key` in messages).
std::string x11_key_step(InputDispatcherState& state, X11Injector& x, uint32_t code,
                         const std::string& key, bool down) {
  unsigned keycode = x.keymap().keycode_of_vk(code);
  if (!keycode) return "No X11 key for: " + key;
  register_self_event(state, x.keymap().vk_of(keycode), !down);
  x.key(keycode, down);
  return {};
}

bool x11_key(InputDispatcherState& state, const std::string& key, bool down) {
  std::optional<uint32_t> code = code_or_raise(key);
  if (!code) return false;
  return inject(state, [&](X11Injector& x) { return x11_key_step(state, x, *code, key, down); });
}

bool press_key(InputDispatcherState& state, const std::string& key) {
  if (injects(state)) return x11_key(state, key, true);
  std::optional<uint32_t> code = code_or_raise(key);
  if (!code) return false;
  register_self_event(state, *code, false);
  say_press(*code);
  return true;
}

bool release_key(InputDispatcherState& state, const std::string& key) {
  if (injects(state)) return x11_key(state, key, false);
  std::optional<uint32_t> code = code_or_raise(key);
  if (!code) return false;
  register_self_event(state, *code, true);
  say_release(*code);
  return true;
}

// Types `text` key by key: each character as the key that carries it on the
// X keyboard, with Shift held for the shifted ones. A character that is on
// no key raises ValueError before anything is typed.
bool x11_type_text(InputDispatcherState& state, const std::string& text) {
  std::vector<char32_t> chars;
  for (size_t i = 0; i < text.size();) chars.push_back(next_code_point(text, i));
  return inject(state, [&](X11Injector& x) {
    const X11Keymap& keymap = x.keymap();
    std::vector<X11Keymap::Stroke> strokes;
    strokes.reserve(chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
      std::optional<X11Keymap::Stroke> stroke = keymap.stroke_for(chars[i]);
      if (!stroke || (stroke->shift && !keymap.shift_keycode())) {
        return "No X11 key for character " + std::to_string(i) + " of the text (U+" +
               hex_key_name(static_cast<uint32_t>(chars[i])).substr(5) + ")";
      }
      strokes.push_back(*stroke);
    }
    unsigned shift = keymap.shift_keycode();
    auto event = [&](unsigned keycode, bool down) {
      register_self_event(state, keymap.vk_of(keycode), !down);
      x.key(keycode, down);
    };
    for (const X11Keymap::Stroke& stroke : strokes) {
      if (stroke.shift) event(shift, true);
      event(stroke.keycode, true);
      event(stroke.keycode, false);
      if (stroke.shift) event(shift, false);
    }
    return std::string();
  });
}

Ref kb_press(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string key = parse_string_arg(args, nargs, kwnames, "press", "key", ok);
  if (!ok || !press_key(state_of(self), key)) return {};
  return Ref::none();
}

Ref kb_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string key = parse_string_arg(args, nargs, kwnames, "release", "key", ok);
  if (!ok || !release_key(state_of(self), key)) return {};
  return Ref::none();
}

Ref kb_tap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string key = parse_string_arg(args, nargs, kwnames, "tap", "key", ok);
  if (!ok || !press_key(state_of(self), key)) return {};
  // The pause keeps the interpreter lock, so no other Python thread's action
  // lands between this key's press and its release.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!release_key(state_of(self), key)) return {};
  return Ref::none();
}

Ref kb_hotkey(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("hotkey", {host::required("keys")});
  PyObject* keys_obj = nullptr;
  std::vector<std::string> keys;
  if (!sig.parse(args, nargs, kwnames, keys_obj) || !host::to_string_list(keys_obj, "keys", keys)) {
    return {};
  }
  InputDispatcherState& state = state_of(self);
  if (injects(state)) {
    // The chord: every key down in order, then up in reverse order. Names
    // without a code are skipped, as the stub does.
    std::vector<std::pair<uint32_t, std::string>> codes;
    for (const std::string& key : keys) {
      if (std::optional<uint32_t> code = name_to_key_code(key)) codes.emplace_back(*code, key);
    }
    bool ok = inject(state, [&](X11Injector& x) {
      for (const auto& [code, key] : codes) {
        if (!x.keymap().keycode_of_vk(code)) return "No X11 key for: " + key;
      }
      for (const auto& [code, key] : codes) x11_key_step(state, x, code, key, true);
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        x11_key_step(state, x, it->first, it->second, false);
      }
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
  for (const std::string& key : keys) {
    if (std::optional<uint32_t> code = name_to_key_code(key)) register_self_event(state, *code, false);
  }
  say("[keyboard_mouse] hotkey: 仅在 Windows 下支持，跳过");
  return Ref::none();
}

Ref kb_type_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string text = parse_string_arg(args, nargs, kwnames, "type_text", "text", ok);
  if (!ok) return {};
  InputDispatcherState& state = state_of(self);
  if (injects(state)) return x11_type_text(state, text) ? Ref::none() : Ref();
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x80) {
      register_self_event(state, 0, false);
      say("[keyboard_mouse] type_text: 仅在 Windows 下支持，跳过 text=" + text.substr(start, i - start));
      continue;
    }
    char upper = static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
    // Letters and digits have one-character names; a blank or punctuation
    // has none (the table calls the blank "Space") and types nothing.
    if (std::optional<uint32_t> code = name_to_key_code(std::string_view(&upper, 1))) {
      register_self_event(state, *code, false);
      say_press(*code);
      say_release(*code);
    }
  }
  return Ref::none();
}

Ref kb_parse_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string key = parse_string_arg(args, nargs, kwnames, "parse_key", "key", ok);
  if (!ok) return {};
  std::optional<uint32_t> code = name_to_key_code(key);
  return code ? host::from_u64(*code) : Ref::none();
}

// Type object ---------------------------------------------------------------------

PyMethodDef keyboard_methods[] = {
    DISPATCHER_COMMON_METHODS(KeyboardDevice),
    {"press", host::cfunc(host::fastcall<kb_press>), kFast, "press($self, key)\n--\n\n"},
    {"release", host::cfunc(host::fastcall<kb_release>), kFast, "release($self, key)\n--\n\n"},
    {"tap", host::cfunc(host::fastcall<kb_tap>), kFast, "tap($self, key)\n--\n\n"},
    {"hotkey", host::cfunc(host::fastcall<kb_hotkey>), kFast, "hotkey($self, keys)\n--\n\n"},
    {"type_text", host::cfunc(host::fastcall<kb_type_text>), kFast,
     "type_text($self, text)\n--\n\n"},
    {"parse_key", host::cfunc(host::fastcall<kb_parse_key>), kFast,
     "parse_key($self, key)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef keyboard_getset[] = {
    DISPATCHER_COMMON_GETTERS,
    {"unmapped_key_count", host::getter<get_unmapped_key_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot keyboard_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<dispatcher_new<KeyboardDevice>>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<DispatcherObject>)},
    {Py_tp_methods, keyboard_methods},
    {Py_tp_getset, keyboard_getset},
    {Py_tp_doc, const_cast<char*>("KeyboardDispatcher(backend=\"auto\", interval=0.05, "
                                  "filter_self=True, self_filter=None, self_filter_cap=32)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec keyboard_spec = {"tidewire.KeyboardDispatcher", sizeof(host::Boxed<DispatcherObject>),
                             0, Py_TPFLAGS_DEFAULT, keyboard_slots};
host::LazyType keyboard_lazy(&keyboard_spec);

}  // namespace

PyTypeObject* keyboard_dispatcher_type() { return keyboard_lazy.get(); }

bool keyboard_press(PyObject* dispatcher, const std::string& key) {
  return press_key(state_of(dispatcher), key);
}
bool keyboard_release(PyObject* dispatcher, const std::string& key) {
  return release_key(state_of(dispatcher), key);
}

}  // namespace keyboard_mouse
