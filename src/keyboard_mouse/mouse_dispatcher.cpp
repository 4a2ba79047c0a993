// MouseDispatcher: the mouse's Device and the mouse actions (click,
// double_click, scroll, move_to, move_relative, drag), each remembered as a
// self event so the consumer drops what it causes.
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

struct MouseDevice {
  using Event = RawMouseEvent;
  using Backend = MouseBackend;
  using Polling = PollingMouseBackend;
  static constexpr const char* kClass = "MouseDispatcher";
  static std::unique_ptr<Backend> x11_backend(InputDispatcherState& state) {
    return std::make_unique<X11MouseBackend>(state.interval_ms, std::make_shared<MouseState>());
  }
  static std::unique_ptr<Backend>& slot(InputDispatcherState& state) { return state.mouse_backend; }
  static bool is_self_event(InputDispatcherState& state, const Event&) {
    return state.self_events.filter_mouse(platform::epoch_seconds());
  }
  static const char* button_of(uint32_t kind) {
    switch (kind) {
      case 1: case 2: return "left";
      case 3: case 4: return "right";
      case 5: case 6: return "middle";
      default: return "none";
    }
  }
  static Ref record(const Event& e) {
    return mouse_data_now(e.x, e.y, static_cast<uint8_t>(e.kind), button_of(e.kind),
                          e.kind == 7 ? e.delta : 0);
  }
};

// Mouse actions ---------------------------------------------------------------------

void say_move_to(int32_t x, int32_t y) {
  say("[keyboard_mouse] move_to: 仅在 Windows 下支持，跳过 x=" + std::to_string(x) +
      ", y=" + std::to_string(y));
}

void mouse_click_once(InputDispatcherState& state, const std::string& button) {
  register_self_event(state, 0, false);
  say("[keyboard_mouse] click: 仅在 Windows 下支持，跳过 button=" + button);
}

// X mouse steps; each registers one (mouse) self event.
void x11_button_step(InputDispatcherState& state, X11Injector& x, unsigned button, bool down) {
  register_self_event(state, 0, false);
  x.button(button, down);
}
void x11_move_step(InputDispatcherState& state, X11Injector& x, int32_t to_x, int32_t to_y) {
  register_self_event(state, 0, false);
  x.move_to(to_x, to_y);
}

// `clicks` clicks of the named button; ValueError for a name X has no button for.
bool x11_click(InputDispatcherState& state, const std::string& button, int clicks) {
  unsigned b = x11_button_for(button);
  if (!b) {
    Ref text = host::from_string(button);
    if (text) {
      Ref message = Ref::steal(PyUnicode_FromFormat("Unknown button: %U", text.get()));
      if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    }
    return false;
  }
  return inject(state, [&](X11Injector& x) {
    for (int i = 0; i < clicks; ++i) {
      x11_button_step(state, x, b, true);
      x11_button_step(state, x, b, false);
    }
    return std::string();
  });
}

int32_t saturating_add(int32_t a, int32_t b) {
  int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

template <size_t N>
bool parse_ints(const char* function, const char* const (&names)[N], PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, int32_t (&out)[N]) {
  static_assert(N >= 1 && N <= 4);
  PyObject* objs[4] = {nullptr, nullptr, nullptr, nullptr};
  bool parsed;
  if constexpr (N == 1) {
    parsed = host::Signature(function, {host::required(names[0])})
                 .parse(args, nargs, kwnames, objs[0]);
  } else if constexpr (N == 2) {
    parsed = host::Signature(function, {host::required(names[0]), host::required(names[1])})
                 .parse(args, nargs, kwnames, objs[0], objs[1]);
  } else {
    parsed = host::Signature(function, {host::required(names[0]), host::required(names[1]),
                                        host::required(names[2]), host::required(names[3])})
                 .parse(args, nargs, kwnames, objs[0], objs[1], objs[2], objs[3]);
  }
  if (!parsed) return false;
  for (size_t i = 0; i < N; ++i) {
    if (!to_i32(objs[i], names[i], out[i])) return false;
  }
  return true;
}

Ref ms_click(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string button = parse_string_arg(args, nargs, kwnames, "click", "button", ok);
  if (!ok) return {};
  if (injects(state_of(self))) return x11_click(state_of(self), button, 1) ? Ref::none() : Ref();
  mouse_click_once(state_of(self), button);
  return Ref::none();
}

Ref ms_double_click(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string button = parse_string_arg(args, nargs, kwnames, "double_click", "button", ok);
  if (!ok) return {};
  if (injects(state_of(self))) return x11_click(state_of(self), button, 2) ? Ref::none() : Ref();
  mouse_click_once(state_of(self), button);
  mouse_click_once(state_of(self), button);
  return Ref::none();
}

Ref ms_scroll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"delta"};
  int32_t v[1];
  if (!parse_ints("scroll", names, args, nargs, kwnames, v)) return {};
  InputDispatcherState& state = state_of(self);
  if (injects(state)) {
    // A wheel notch is 120 (a smaller non-zero amount still turns it once);
    // up is button 4, down button 5, each notch a press and a release.
    int64_t notches = v[0] == 0 ? 0 : std::max<int64_t>(1, std::abs(static_cast<int64_t>(v[0])) / 120);
    unsigned button = v[0] > 0 ? 4 : 5;
    bool ok = inject(state, [&](X11Injector& x) {
      if (notches == 0) register_self_event(state, 0, false);
      for (int64_t i = 0; i < notches; ++i) {
        x11_button_step(state, x, button, true);
        x11_button_step(state, x, button, false);
      }
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
  register_self_event(state, 0, false);
  say("[keyboard_mouse] scroll: 仅在 Windows 下支持，跳过 delta=" + std::to_string(v[0]));
  return Ref::none();
}

Ref ms_move_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"x", "y"};
  int32_t v[2];
  if (!parse_ints("move_to", names, args, nargs, kwnames, v)) return {};
  InputDispatcherState& state = state_of(self);
  if (injects(state)) {
    bool ok = inject(state, [&](X11Injector& x) {
      x11_move_step(state, x, v[0], v[1]);
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
  register_self_event(state, 0, false);
  say_move_to(v[0], v[1]);
  return Ref::none();
}

Ref ms_move_relative(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"dx", "dy"};
  int32_t v[2];
  if (!parse_ints("move_relative", names, args, nargs, kwnames, v)) return {};
  InputDispatcherState& state = state_of(self);
  if (injects(state)) {
    // From where the pointer is now, in absolute motion: relative motion
    // would go through the server's pointer acceleration.
    bool ok = inject(state, [&](X11Injector& x) {
      std::optional<std::pair<int32_t, int32_t>> at = x.pointer();
      if (!at) return std::string();  // the loss is reported by the sync that follows
      x11_move_step(state, x, saturating_add(at->first, v[0]), saturating_add(at->second, v[1]));
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
  register_self_event(state, 0, false);
  say("[keyboard_mouse] move_relative: 仅在 Windows 下支持，跳过 dx=" + std::to_string(v[0]) +
      ", dy=" + std::to_string(v[1]));
  return Ref::none();
}

Ref ms_drag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"from_x", "from_y", "to_x", "to_y"};
  int32_t v[4];
  if (!parse_ints("drag", names, args, nargs, kwnames, v)) return {};
  InputDispatcherState& state = state_of(self);
  if (injects(state)) {
    bool ok = inject(state, [&](X11Injector& x) {
      x11_move_step(state, x, v[0], v[1]);
      x11_button_step(state, x, 1, true);
      x11_move_step(state, x, v[2], v[3]);
      x11_button_step(state, x, 1, false);
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
  register_self_event(state, 0, false);
  say_move_to(v[0], v[1]);
  register_self_event(state, 0, false);
  say("[keyboard_mouse] left_down: not supported on this platform");
  register_self_event(state, 0, false);
  say_move_to(v[2], v[3]);
  register_self_event(state, 0, false);
  say("[keyboard_mouse] left_up: not supported on this platform");
  return Ref::none();
}

// Type object ---------------------------------------------------------------------

PyMethodDef mouse_methods[] = {
    DISPATCHER_COMMON_METHODS(MouseDevice),
    {"click", host::cfunc(host::fastcall<ms_click>), kFast, "click($self, button)\n--\n\n"},
    {"double_click", host::cfunc(host::fastcall<ms_double_click>), kFast,
     "double_click($self, button)\n--\n\n"},
    {"scroll", host::cfunc(host::fastcall<ms_scroll>), kFast, "scroll($self, delta)\n--\n\n"},
    {"move_to", host::cfunc(host::fastcall<ms_move_to>), kFast, "move_to($self, x, y)\n--\n\n"},
    {"move_relative", host::cfunc(host::fastcall<ms_move_relative>), kFast,
     "move_relative($self, dx, dy)\n--\n\n"},
    {"drag", host::cfunc(host::fastcall<ms_drag>), kFast,
     "drag($self, from_x, from_y, to_x, to_y)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef mouse_getset[] = {
    DISPATCHER_COMMON_GETTERS,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot mouse_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<dispatcher_new<MouseDevice>>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<DispatcherObject>)},
    {Py_tp_methods, mouse_methods},
    {Py_tp_getset, mouse_getset},
    {Py_tp_doc, const_cast<char*>("MouseDispatcher(backend=\"auto\", interval=0.05, "
                                  "filter_self=True, self_filter=None, self_filter_cap=32)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec mouse_spec = {"tidewire.MouseDispatcher", sizeof(host::Boxed<DispatcherObject>), 0,
                          Py_TPFLAGS_DEFAULT, mouse_slots};

host::LazyType mouse_lazy(&mouse_spec);

}  // namespace

PyTypeObject* mouse_dispatcher_type() { return mouse_lazy.get(); }

}  // namespace keyboard_mouse
