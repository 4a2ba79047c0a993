#include "dispatcher.hpp"


#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/shutdown.hpp"
#include "../../host/types.hpp"
#include "../core/subject.hpp"
#include "backends.hpp"
#include "keys.hpp"
#include "py_util.hpp"
#include "self_events.hpp"
#include "types.hpp"
#include "utf8.hpp"

namespace keyboard_mouse {
namespace {

using host::Ref;

// A strong reference that a consumer thread may end up holding last (the
// dispatcher object can be dropped while it runs). Released under the
// interpreter lock; leaked on purpose once the interpreter is closing, when
// taking the lock could meet a dying interpreter.
class DetachedRef {
 public:
  explicit DetachedRef(Ref ref) noexcept : obj_(ref.release()) {}
  DetachedRef(const DetachedRef&) = delete;
  DetachedRef& operator=(const DetachedRef&) = delete;
  ~DetachedRef() {
    if (!obj_ || host::interpreter_closing()) return;
    if (PyGILState_Check()) {
      Py_DECREF(obj_);
      return;
    }
    host::PythonEntry entry;
    if (entry.ok()) Py_DECREF(obj_);
  }
  PyObject* get() const noexcept { return obj_; }

 private:
  PyObject* obj_;
};

// State shared by the Python object, the consumer threads of every run and
// the exit hook.
struct DispatcherCore {
  DispatcherCore(uint64_t interval, bool filter, size_t cap, Ref subject_object)
      : interval_ms(interval),
        filter_self(filter),
        self_events(cap),
        subject(std::move(subject_object)) {}

  const uint64_t interval_ms;
  const bool filter_self;
  SelfEventQueue self_events;
  DispatchStats stats;
  std::atomic<bool> running{false};
  std::atomic<bool> consumer_flag{false};

  std::mutex backend_mutex;
  std::unique_ptr<KeyboardBackend> keyboard_backend;
  std::unique_ptr<MouseBackend> mouse_backend;

  // Guarded by the interpreter lock. Each start gets its own `active` flag,
  // so a consumer of an earlier run never keeps going beside a new one.
  std::shared_ptr<std::atomic<bool>> run_active;
  uint64_t exit_token = 0;

  DetachedRef subject;  // the PublishSubject, the same object for life
};

struct DispatcherObject {
  std::shared_ptr<DispatcherCore> core;
  Ref self_filter;  // kept, never consulted
};

DispatcherCore& core_of(PyObject* self) { return *host::native<DispatcherObject>(self).core; }
std::shared_ptr<DispatcherCore> shared_core_of(PyObject* self) {
  return host::native<DispatcherObject>(self).core;
}

void register_self_event(DispatcherCore& core, uint32_t key_code, bool release) {
  if (!core.filter_self) return;
  core.self_events.record(epoch_seconds(), key_code, release);
}

// Stops the current run: flags, consumer, backend. Called with the
// interpreter lock held (from stop() or the exit hook); the wait for the
// polling thread happens with the lock released, as that thread never needs it.
void halt(DispatcherCore& core) {
  core.running.store(false);
  core.consumer_flag.store(false);
  if (core.run_active) {
    core.run_active->store(false);
    core.run_active.reset();
  }
  std::unique_ptr<KeyboardBackend> keyboard;
  std::unique_ptr<MouseBackend> mouse;
  {
    auto lock = host::unique_lock_holding_gil(core.backend_mutex);
    keyboard = std::move(core.keyboard_backend);
    mouse = std::move(core.mouse_backend);
  }
  if (keyboard || mouse) {
    host::GilRelease released;
    if (keyboard) keyboard->stop();
    if (mouse) mouse->stop();
  }
}

// What differs between the two devices.
struct KeyboardDevice {
  using Event = RawKeyEvent;
  using Backend = KeyboardBackend;
  using Polling = PollingKeyboardBackend;
  static constexpr const char* kClass = "KeyboardDispatcher";
  static std::unique_ptr<Backend>& slot(DispatcherCore& core) { return core.keyboard_backend; }
  static bool is_self_event(DispatcherCore& core, const Event& e) {
    return core.self_events.filter_key(epoch_seconds(), e.key_code,
                                       e.kind == RawKeyEvent::release);
  }
  static Ref record(const Event& e) {
    return key_data_now(e.key_code, e.kind == RawKeyEvent::press, 0, std::nullopt);
  }
};

struct MouseDevice {
  using Event = RawMouseEvent;
  using Backend = MouseBackend;
  using Polling = PollingMouseBackend;
  static constexpr const char* kClass = "MouseDispatcher";
  static std::unique_ptr<Backend>& slot(DispatcherCore& core) { return core.mouse_backend; }
  static bool is_self_event(DispatcherCore& core, const Event&) {
    return core.self_events.filter_mouse(epoch_seconds());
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

template <class Device>
void consume(const std::shared_ptr<DispatcherCore>& core,
             const std::shared_ptr<std::atomic<bool>>& active,
             typename Channel<typename Device::Event>::Receiver& receiver) {
  using Event = typename Device::Event;
  DispatcherCore& c = *core;
  run_consumer<Event>(
      receiver, *active,
      [&](const Event& e) { return c.filter_self && Device::is_self_event(c, e); },
      [&](const Event& e) {
        host::PythonEntry entry;
        if (!entry.ok()) return Delivery::stop;  // the interpreter is closing
        if (!active->load()) return Delivery::stop;
        Ref record = Device::record(e);
        if (!record) {
          PyErr_Clear();
          return Delivery::skipped;
        }
        core::subject_on_next(c.subject.get(), record.get());
        return Delivery::delivered;
      },
      c.stats);
}

template <class Device>
Ref start_device(const std::shared_ptr<DispatcherCore>& core) {
  using Event = typename Device::Event;
  auto channel = Channel<Event>::make();
  std::unique_ptr<typename Device::Backend> backend =
      std::make_unique<typename Device::Polling>(core->interval_ms, platform_queries());
  if (std::optional<std::string> error = backend->start(std::move(channel.first))) {
    host::write_fd(2, std::string("[") + Device::kClass + "] backend.start() failed: " + *error +
                          ", falling back to polling\n");
    core->stats.add_error();
    channel = Channel<Event>::make();
    backend = std::make_unique<typename Device::Polling>(core->interval_ms, platform_queries());
    if (std::optional<std::string> again = backend->start(std::move(channel.first))) {
      core->stats.add_error();
      return host::raise_format(PyExc_RuntimeError, "Failed to start polling backend: %s",
                                again->c_str());
    }
  }
  {
    auto lock = host::unique_lock_holding_gil(core->backend_mutex);
    Device::slot(*core) = std::move(backend);
  }
  auto active = std::make_shared<std::atomic<bool>>(true);
  try {
    std::thread([core, active, receiver = std::move(channel.second)]() mutable {
      try {
        consume<Device>(core, active, receiver);
      } catch (...) {
        host::continue_forced_unwind();
        // Nothing to report to: the run simply ends.
      }
    }).detach();
  } catch (const std::system_error&) {
    halt(*core);
    throw std::runtime_error("failed to spawn thread");
  }
  core->run_active = std::move(active);
  // Running dispatchers stop at interpreter exit, before finalization; a weak
  // reference keeps the registry from extending the dispatcher's life.
  core->exit_token = host::stop_at_exit([weak = std::weak_ptr<DispatcherCore>(core)] {
    if (std::shared_ptr<DispatcherCore> alive = weak.lock()) halt(*alive);
  });
  return Ref::none();
}

template <class Device>
Ref dispatcher_start(PyObject* self) {
  std::shared_ptr<DispatcherCore> core = shared_core_of(self);
  if (core->running.exchange(true)) return Ref::none();
  core->consumer_flag.store(true);
  // A start that fails leaves nothing running, and says so: is_running goes
  // back to False rather than reporting a run that does not exist.
  auto roll_back = [&] {
    core->running.store(false);
    core->consumer_flag.store(false);
  };
  try {
    Ref started = start_device<Device>(core);
    if (!started) roll_back();
    return started;
  } catch (...) {
    roll_back();
    throw;
  }
}

Ref dispatcher_stop(PyObject* self) {
  std::shared_ptr<DispatcherCore> core = shared_core_of(self);
  if (core->exit_token) {
    host::forget_at_exit(core->exit_token);
    core->exit_token = 0;
  }
  halt(*core);
  core::subject_signal_end(core->subject.get());
  return Ref::none();
}

template <class Device>
Ref dispatcher_enter(PyObject* self) {
  Ref started = host::guarded([&] { return dispatcher_start<Device>(self); });
  if (!started) PyErr_Clear();
  return Ref::borrow(self);
}

Ref dispatcher_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("__exit__", {host::required("_exc_type"),
                                                host::required("_exc_val"),
                                                host::required("_exc_tb")});
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (!sig.parse(args, nargs, kwnames, type, value, tb)) return {};
  if (!dispatcher_stop(self)) return {};
  return Ref::boolean(false);
}

Ref dispatcher_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("on_next")});
  PyObject* on_next = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next)) return {};
  return core::subject_subscribe(core_of(self).subject.get(), on_next);
}

Ref get_subject(PyObject* self) { return Ref::borrow(core_of(self).subject.get()); }
Ref get_backend_name(PyObject*) { return Ref::steal(PyUnicode_FromString("polling")); }
Ref get_dispatch_count(PyObject* self) {
  return host::from_u64(core_of(self).stats.read().dispatch_count);
}
Ref get_error_count(PyObject* self) { return host::from_u64(core_of(self).stats.read().error_count); }
Ref get_self_filtered_count(PyObject* self) {
  return host::from_u64(core_of(self).stats.read().self_filtered_count);
}
Ref get_is_running(PyObject* self) { return Ref::boolean(core_of(self).running.load()); }

// Construction ----------------------------------------------------------------------

// Seconds to whole milliseconds, at least 10; NaN counts as the minimum and
// the conversion saturates, so an infinite interval is the largest value.
uint64_t interval_to_ms(double seconds) {
  double clamped = std::isnan(seconds) ? 0.01 : std::max(seconds, 0.01);
  double ms = clamped * 1000.0;
  if (ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(ms);
}

template <class Device>
Ref dispatcher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      Device::kClass, {host::optional("backend"), host::optional("interval"),
                       host::optional("filter_self"), host::optional("self_filter"),
                       host::optional("self_filter_cap")});
  PyObject *backend_obj = nullptr, *interval_obj = nullptr, *filter_obj = nullptr,
           *self_filter = Py_None, *cap_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, backend_obj, interval_obj, filter_obj, self_filter,
                       cap_obj)) {
    return {};
  }
  // Every backend name gives the polling backend on this platform; the
  // argument is still checked to be a str.
  std::string backend = "auto";
  double interval = 0.05;
  bool filter_self = true;
  size_t cap = 32;
  if (backend_obj && !host::to_string(backend_obj, "backend", backend)) return {};
  if (interval_obj && !host::to_f64(interval_obj, "interval", interval)) return {};
  if (filter_obj && !host::to_bool(filter_obj, "filter_self", filter_self)) return {};
  if (cap_obj && !host::to_usize(cap_obj, "self_filter_cap", cap)) return {};
  Ref subject = core::new_publish_subject();
  if (!subject) return {};
  auto core = std::make_shared<DispatcherCore>(interval_to_ms(interval), filter_self, cap,
                                               std::move(subject));
  return host::make_boxed<DispatcherObject>(type,
                                            DispatcherObject{std::move(core), Ref::borrow(self_filter)});
}

// Keyboard actions ------------------------------------------------------------------

std::string parse_string_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             const char* function, const char* arg, bool& ok) {
  const host::Signature sig(function, {host::required(arg)});
  PyObject* obj = nullptr;
  std::string value;
  ok = sig.parse(args, nargs, kwnames, obj) && host::to_string(obj, arg, value);
  return value;
}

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

bool press_key(DispatcherCore& core, const std::string& key) {
  std::optional<uint32_t> code = code_or_raise(key);
  if (!code) return false;
  register_self_event(core, *code, false);
  say_press(*code);
  return true;
}

bool release_key(DispatcherCore& core, const std::string& key) {
  std::optional<uint32_t> code = code_or_raise(key);
  if (!code) return false;
  register_self_event(core, *code, true);
  say_release(*code);
  return true;
}

Ref kb_press(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string key = parse_string_arg(args, nargs, kwnames, "press", "key", ok);
  if (!ok || !press_key(core_of(self), key)) return {};
  return Ref::none();
}

Ref kb_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string key = parse_string_arg(args, nargs, kwnames, "release", "key", ok);
  if (!ok || !release_key(core_of(self), key)) return {};
  return Ref::none();
}

Ref kb_tap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string key = parse_string_arg(args, nargs, kwnames, "tap", "key", ok);
  if (!ok || !press_key(core_of(self), key)) return {};
  // The pause keeps the interpreter lock, so no other Python thread's action
  // lands between this key's press and its release.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!release_key(core_of(self), key)) return {};
  return Ref::none();
}

Ref kb_hotkey(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("hotkey", {host::required("keys")});
  PyObject* keys_obj = nullptr;
  std::vector<std::string> keys;
  if (!sig.parse(args, nargs, kwnames, keys_obj) || !host::to_string_list(keys_obj, "keys", keys)) {
    return {};
  }
  DispatcherCore& core = core_of(self);
  for (const std::string& key : keys) {
    if (std::optional<uint32_t> code = name_to_key_code(key)) register_self_event(core, *code, false);
  }
  say("[keyboard_mouse] hotkey: 仅在 Windows 下支持，跳过");
  return Ref::none();
}

Ref kb_type_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string text = parse_string_arg(args, nargs, kwnames, "type_text", "text", ok);
  if (!ok) return {};
  DispatcherCore& core = core_of(self);
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x80) {
      register_self_event(core, 0, false);
      say("[keyboard_mouse] type_text: 仅在 Windows 下支持，跳过 text=" + text.substr(start, i - start));
      continue;
    }
    char upper = static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
    // Letters and digits have one-character names; a blank or punctuation
    // has none (the table calls the blank "Space") and types nothing.
    if (std::optional<uint32_t> code = name_to_key_code(std::string_view(&upper, 1))) {
      register_self_event(core, *code, false);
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

// Mouse actions ---------------------------------------------------------------------

void say_move_to(int32_t x, int32_t y) {
  say("[keyboard_mouse] move_to: 仅在 Windows 下支持，跳过 x=" + std::to_string(x) +
      ", y=" + std::to_string(y));
}

void mouse_click_once(DispatcherCore& core, const std::string& button) {
  register_self_event(core, 0, false);
  say("[keyboard_mouse] click: 仅在 Windows 下支持，跳过 button=" + button);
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
  mouse_click_once(core_of(self), button);
  return Ref::none();
}

Ref ms_double_click(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string button = parse_string_arg(args, nargs, kwnames, "double_click", "button", ok);
  if (!ok) return {};
  mouse_click_once(core_of(self), button);
  mouse_click_once(core_of(self), button);
  return Ref::none();
}

Ref ms_scroll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"delta"};
  int32_t v[1];
  if (!parse_ints("scroll", names, args, nargs, kwnames, v)) return {};
  register_self_event(core_of(self), 0, false);
  say("[keyboard_mouse] scroll: 仅在 Windows 下支持，跳过 delta=" + std::to_string(v[0]));
  return Ref::none();
}

Ref ms_move_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"x", "y"};
  int32_t v[2];
  if (!parse_ints("move_to", names, args, nargs, kwnames, v)) return {};
  register_self_event(core_of(self), 0, false);
  say_move_to(v[0], v[1]);
  return Ref::none();
}

Ref ms_move_relative(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"dx", "dy"};
  int32_t v[2];
  if (!parse_ints("move_relative", names, args, nargs, kwnames, v)) return {};
  register_self_event(core_of(self), 0, false);
  say("[keyboard_mouse] move_relative: 仅在 Windows 下支持，跳过 dx=" + std::to_string(v[0]) +
      ", dy=" + std::to_string(v[1]));
  return Ref::none();
}

Ref ms_drag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"from_x", "from_y", "to_x", "to_y"};
  int32_t v[4];
  if (!parse_ints("drag", names, args, nargs, kwnames, v)) return {};
  DispatcherCore& core = core_of(self);
  register_self_event(core, 0, false);
  say_move_to(v[0], v[1]);
  register_self_event(core, 0, false);
  say("[keyboard_mouse] left_down: not supported on this platform");
  register_self_event(core, 0, false);
  say_move_to(v[2], v[3]);
  register_self_event(core, 0, false);
  say("[keyboard_mouse] left_up: not supported on this platform");
  return Ref::none();
}

// Type objects ------------------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

#define DISPATCHER_COMMON_METHODS(Device)                                                    \
  {"start", host::cfunc(host::noargs<dispatcher_start<Device>>), METH_NOARGS,                \
   "start($self)\n--\n\n"},                                                                  \
      {"stop", host::cfunc(host::noargs<dispatcher_stop>), METH_NOARGS, "stop($self)\n--\n\n"}, \
      {"__enter__", host::cfunc(host::noargs<dispatcher_enter<Device>>), METH_NOARGS,        \
       "__enter__($self)\n--\n\n"},                                                          \
      {"__exit__", host::cfunc(host::fastcall<dispatcher_exit>), kFast,                      \
       "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},                             \
      {"subscribe", host::cfunc(host::fastcall<dispatcher_subscribe>), kFast,                \
       "subscribe($self, on_next)\n--\n\n"}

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
#undef DISPATCHER_COMMON_METHODS

PyGetSetDef dispatcher_getset[] = {
    {"subject", host::getter<get_subject>, nullptr, nullptr, nullptr},
    {"backend_name", host::getter<get_backend_name>, nullptr, nullptr, nullptr},
    {"dispatch_count", host::getter<get_dispatch_count>, nullptr, nullptr, nullptr},
    {"error_count", host::getter<get_error_count>, nullptr, nullptr, nullptr},
    {"self_filtered_count", host::getter<get_self_filtered_count>, nullptr, nullptr, nullptr},
    {"is_running", host::getter<get_is_running>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot keyboard_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<dispatcher_new<KeyboardDevice>>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<DispatcherObject>)},
    {Py_tp_methods, keyboard_methods},
    {Py_tp_getset, dispatcher_getset},
    {Py_tp_doc, const_cast<char*>("KeyboardDispatcher(backend=\"auto\", interval=0.05, "
                                  "filter_self=True, self_filter=None, self_filter_cap=32)\n--\n\n")},
    {0, nullptr},
};
PyType_Slot mouse_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<dispatcher_new<MouseDevice>>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<DispatcherObject>)},
    {Py_tp_methods, mouse_methods},
    {Py_tp_getset, dispatcher_getset},
    {Py_tp_doc, const_cast<char*>("MouseDispatcher(backend=\"auto\", interval=0.05, "
                                  "filter_self=True, self_filter=None, self_filter_cap=32)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec keyboard_spec = {"tidewire.KeyboardDispatcher", sizeof(host::Boxed<DispatcherObject>),
                             0, Py_TPFLAGS_DEFAULT, keyboard_slots};
PyType_Spec mouse_spec = {"tidewire.MouseDispatcher", sizeof(host::Boxed<DispatcherObject>), 0,
                          Py_TPFLAGS_DEFAULT, mouse_slots};

host::LazyType keyboard_lazy(&keyboard_spec);
host::LazyType mouse_lazy(&mouse_spec);

}  // namespace

PyTypeObject* keyboard_dispatcher_type() { return keyboard_lazy.get(); }
PyTypeObject* mouse_dispatcher_type() { return mouse_lazy.get(); }

}  // namespace keyboard_mouse
