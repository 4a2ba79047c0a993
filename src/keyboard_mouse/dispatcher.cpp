#include "dispatcher.hpp"


#include <algorithm>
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
#include "x11_backend.hpp"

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
  DispatcherCore(uint64_t interval, bool filter, size_t cap, Ref subject_object, bool use_x11)
      : interval_ms(interval),
        filter_self(filter),
        x11(use_x11),
        self_events(cap),
        subject(std::move(subject_object)) {}

  const uint64_t interval_ms;
  const bool filter_self;
  const bool x11;  // backend "x11" asked for
  // Set when a start of the x11 backend failed and polling took over;
  // cleared by a start that got the x11 backend.
  std::atomic<bool> fell_back{false};
  // Key presses the x11 capture could not name, over all runs.
  std::shared_ptr<std::atomic<uint64_t>> unmapped_keys = std::make_shared<std::atomic<uint64_t>>(0);
  SelfEventQueue self_events;
  DispatchStats stats;
  std::atomic<bool> running{false};
  std::atomic<bool> consumer_flag{false};

  host::Mutex backend_mutex;
  std::unique_ptr<KeyboardBackend> keyboard_backend;
  std::unique_ptr<MouseBackend> mouse_backend;

  // The X connection of the actions, opened at the first one and again after
  // a loss. Taken with the interpreter lock released (X calls may wait on
  // the server); nothing under it touches Python.
  std::mutex inject_mutex;
  std::unique_ptr<X11Injector> injector;

  // Guarded by the interpreter lock. Each start gets its own `active` flag,
  // so a consumer of an earlier run never keeps going beside a new one.
  std::shared_ptr<std::atomic<bool>> run_active;
  uint64_t exit_token = 0;
  // Bumped by every start and stop: a start that released the interpreter
  // lock to open its backend learns whether a stop or another start came in
  // meanwhile.
  uint64_t generation = 0;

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

// Actions inject through X while the dispatcher runs (or would run) the x11
// backend; after a fallback they are the polling backend's stubs.
bool injects(const DispatcherCore& core) { return core.x11 && !core.fell_back.load(); }

// Stops the current run: flags, consumer, backend. Called with the
// interpreter lock held (from stop() or the exit hook); the wait for the
// polling thread happens with the lock released, as that thread never needs it.
void halt(DispatcherCore& core) {
  ++core.generation;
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
  static std::unique_ptr<Backend> x11_backend(DispatcherCore& core) {
    return std::make_unique<X11KeyboardBackend>(core.interval_ms, core.unmapped_keys);
  }
  static std::unique_ptr<Backend>& slot(DispatcherCore& core) { return core.keyboard_backend; }
  static bool is_self_event(DispatcherCore& core, const Event& e) {
    return core.self_events.filter_key(epoch_seconds(), e.key_code,
                                       e.kind == RawKeyEvent::release);
  }
  static Ref record(const Event& e) {
    return key_data_now(e.key_code, e.kind == RawKeyEvent::press, e.modifiers, std::nullopt);
  }
};

struct MouseDevice {
  using Event = RawMouseEvent;
  using Backend = MouseBackend;
  using Polling = PollingMouseBackend;
  static constexpr const char* kClass = "MouseDispatcher";
  static std::unique_ptr<Backend> x11_backend(DispatcherCore& core) {
    return std::make_unique<X11MouseBackend>(core.interval_ms, std::make_shared<MouseState>());
  }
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

// The run's backend ended by itself (its X connection broke): the run is
// over, counted as an error, and the process carries on. Under the
// interpreter lock like start and stop, so a stop or a new start in between
// is seen, and only the current run's loss changes the flags.
void backend_lost(const std::shared_ptr<DispatcherCore>& core,
                  const std::shared_ptr<std::atomic<bool>>& active) {
  host::PythonEntry entry;
  if (!entry.ok()) return;
  if (!active->load() || core->run_active != active) return;
  core->stats.add_error();
  core->running.store(false);
  core->consumer_flag.store(false);
  active->store(false);
  core->run_active.reset();
  if (core->exit_token) {
    host::forget_at_exit(core->exit_token);
    core->exit_token = 0;
  }
  // The ended backend stays in its slot; the next start or stop disposes
  // of it (its thread has finished, so that wait is short).
}

template <class Device>
void consume(const std::shared_ptr<DispatcherCore>& core,
             const std::shared_ptr<std::atomic<bool>>& active,
             typename Channel<typename Device::Event>::Receiver& receiver) {
  using Event = typename Device::Event;
  DispatcherCore& c = *core;
  bool lost = run_consumer<Event>(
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
  if (lost) backend_lost(core, active);
}

template <class Device>
Ref start_device(const std::shared_ptr<DispatcherCore>& core) {
  using Event = typename Device::Event;
  auto channel = Channel<Event>::make();
  std::unique_ptr<typename Device::Backend> backend;
  if (core->x11) {
    backend = Device::x11_backend(*core);
  } else {
    backend = std::make_unique<typename Device::Polling>(core->interval_ms, platform_queries());
  }
  std::optional<std::string> error;
  const uint64_t generation = ++core->generation;
  {
    // Opening a display talks to the X server: not with the interpreter lock.
    host::GilRelease released;
    error = backend->start(std::move(channel.first));
  }
  if (core->generation != generation) {
    // Stopped (and perhaps started again) meanwhile: this start is void.
    host::GilRelease released;
    backend.reset();
    return Ref::none();
  }
  core->fell_back.store(core->x11 && error.has_value());
  if (error) {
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
Ref get_backend_name(PyObject* self) {
  return Ref::steal(PyUnicode_FromString(injects(core_of(self)) ? "x11" : "polling"));
}
Ref get_unmapped_key_count(PyObject* self) {
  return host::from_u64(core_of(self).unmapped_keys->load());
}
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
  // "x11" (any case) gives the X backend; every other name gives the polling
  // backend, and is still checked to be a str.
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
  std::string lowered;
  for (char ch : backend) lowered += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  auto core = std::make_shared<DispatcherCore>(interval_to_ms(interval), filter_self, cap,
                                               std::move(subject), lowered == "x11");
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

// X injection --------------------------------------------------------------------
//
// Each action runs `steps(injector)` on the dispatcher's X connection with the
// interpreter lock released, then waits until the server has processed it
// (so when an action returns, its effect is visible to other clients). The
// steps register their own self events, one per injected X event, with the
// codes the capture will report for them. Failure texts come back as a
// Python exception: `steps` returns an empty string or a ValueError text.

enum class InjectFailure { none, value, runtime };

template <class Steps>
bool inject(DispatcherCore& core, Steps&& steps) {
  std::string error;
  InjectFailure failure = InjectFailure::none;
  {
    host::GilRelease released;
    std::lock_guard<std::mutex> lock(core.inject_mutex);
    if (!core.injector || core.injector->broken()) {
      core.injector.reset();
      core.injector = X11Injector::open(&error);
    }
    if (!core.injector) {
      failure = InjectFailure::runtime;
    } else {
      error = steps(*core.injector);
      if (!error.empty()) failure = InjectFailure::value;
      if (!core.injector->sync()) {
        failure = InjectFailure::runtime;
        error = "X connection lost";
      }
    }
  }
  switch (failure) {
    case InjectFailure::none: return true;
    case InjectFailure::value: PyErr_SetString(PyExc_ValueError, error.c_str()); return false;
    case InjectFailure::runtime: break;
  }
  PyErr_SetString(PyExc_RuntimeError, ("X11 input injection failed: " + error).c_str());
  return false;
}

// One key event for virtual-key code `code` (named `key` in messages).
std::string x11_key_step(DispatcherCore& core, X11Injector& x, uint32_t code,
                         const std::string& key, bool down) {
  unsigned keycode = x.keymap().keycode_of_vk(code);
  if (!keycode) return "No X11 key for: " + key;
  register_self_event(core, x.keymap().vk_of(keycode), !down);
  x.key(keycode, down);
  return {};
}

bool x11_key(DispatcherCore& core, const std::string& key, bool down) {
  std::optional<uint32_t> code = code_or_raise(key);
  if (!code) return false;
  return inject(core, [&](X11Injector& x) { return x11_key_step(core, x, *code, key, down); });
}

bool press_key(DispatcherCore& core, const std::string& key) {
  if (injects(core)) return x11_key(core, key, true);
  std::optional<uint32_t> code = code_or_raise(key);
  if (!code) return false;
  register_self_event(core, *code, false);
  say_press(*code);
  return true;
}

bool release_key(DispatcherCore& core, const std::string& key) {
  if (injects(core)) return x11_key(core, key, false);
  std::optional<uint32_t> code = code_or_raise(key);
  if (!code) return false;
  register_self_event(core, *code, true);
  say_release(*code);
  return true;
}

// Types `text` key by key: each character as the key that carries it on the
// X keyboard, with Shift held for the shifted ones. A character that is on
// no key raises ValueError before anything is typed.
bool x11_type_text(DispatcherCore& core, const std::string& text) {
  std::vector<char32_t> chars;
  for (size_t i = 0; i < text.size();) chars.push_back(next_code_point(text, i));
  return inject(core, [&](X11Injector& x) {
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
      register_self_event(core, keymap.vk_of(keycode), !down);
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
  if (injects(core)) {
    // The chord: every key down in order, then up in reverse order. Names
    // without a code are skipped, as the stub does.
    std::vector<std::pair<uint32_t, std::string>> codes;
    for (const std::string& key : keys) {
      if (std::optional<uint32_t> code = name_to_key_code(key)) codes.emplace_back(*code, key);
    }
    bool ok = inject(core, [&](X11Injector& x) {
      for (const auto& [code, key] : codes) {
        if (!x.keymap().keycode_of_vk(code)) return "No X11 key for: " + key;
      }
      for (const auto& [code, key] : codes) x11_key_step(core, x, code, key, true);
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        x11_key_step(core, x, it->first, it->second, false);
      }
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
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
  if (injects(core)) return x11_type_text(core, text) ? Ref::none() : Ref();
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

// X mouse steps; each registers one (mouse) self event.
void x11_button_step(DispatcherCore& core, X11Injector& x, unsigned button, bool down) {
  register_self_event(core, 0, false);
  x.button(button, down);
}
void x11_move_step(DispatcherCore& core, X11Injector& x, int32_t to_x, int32_t to_y) {
  register_self_event(core, 0, false);
  x.move_to(to_x, to_y);
}

// `clicks` clicks of the named button; ValueError for a name X has no button for.
bool x11_click(DispatcherCore& core, const std::string& button, int clicks) {
  unsigned b = x11_button_for(button);
  if (!b) {
    Ref text = host::from_string(button);
    if (text) {
      Ref message = Ref::steal(PyUnicode_FromFormat("Unknown button: %U", text.get()));
      if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    }
    return false;
  }
  return inject(core, [&](X11Injector& x) {
    for (int i = 0; i < clicks; ++i) {
      x11_button_step(core, x, b, true);
      x11_button_step(core, x, b, false);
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
  if (injects(core_of(self))) return x11_click(core_of(self), button, 1) ? Ref::none() : Ref();
  mouse_click_once(core_of(self), button);
  return Ref::none();
}

Ref ms_double_click(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool ok = false;
  std::string button = parse_string_arg(args, nargs, kwnames, "double_click", "button", ok);
  if (!ok) return {};
  if (injects(core_of(self))) return x11_click(core_of(self), button, 2) ? Ref::none() : Ref();
  mouse_click_once(core_of(self), button);
  mouse_click_once(core_of(self), button);
  return Ref::none();
}

Ref ms_scroll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"delta"};
  int32_t v[1];
  if (!parse_ints("scroll", names, args, nargs, kwnames, v)) return {};
  DispatcherCore& core = core_of(self);
  if (injects(core)) {
    // A wheel notch is 120 (a smaller non-zero amount still turns it once);
    // up is button 4, down button 5, each notch a press and a release.
    int64_t notches = v[0] == 0 ? 0 : std::max<int64_t>(1, std::abs(static_cast<int64_t>(v[0])) / 120);
    unsigned button = v[0] > 0 ? 4 : 5;
    bool ok = inject(core, [&](X11Injector& x) {
      if (notches == 0) register_self_event(core, 0, false);
      for (int64_t i = 0; i < notches; ++i) {
        x11_button_step(core, x, button, true);
        x11_button_step(core, x, button, false);
      }
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
  register_self_event(core, 0, false);
  say("[keyboard_mouse] scroll: 仅在 Windows 下支持，跳过 delta=" + std::to_string(v[0]));
  return Ref::none();
}

Ref ms_move_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"x", "y"};
  int32_t v[2];
  if (!parse_ints("move_to", names, args, nargs, kwnames, v)) return {};
  DispatcherCore& core = core_of(self);
  if (injects(core)) {
    bool ok = inject(core, [&](X11Injector& x) {
      x11_move_step(core, x, v[0], v[1]);
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
  register_self_event(core, 0, false);
  say_move_to(v[0], v[1]);
  return Ref::none();
}

Ref ms_move_relative(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"dx", "dy"};
  int32_t v[2];
  if (!parse_ints("move_relative", names, args, nargs, kwnames, v)) return {};
  DispatcherCore& core = core_of(self);
  if (injects(core)) {
    // From where the pointer is now, in absolute motion: relative motion
    // would go through the server's pointer acceleration.
    bool ok = inject(core, [&](X11Injector& x) {
      std::optional<std::pair<int32_t, int32_t>> at = x.pointer();
      if (!at) return std::string();  // the loss is reported by the sync that follows
      x11_move_step(core, x, saturating_add(at->first, v[0]), saturating_add(at->second, v[1]));
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
  register_self_event(core, 0, false);
  say("[keyboard_mouse] move_relative: 仅在 Windows 下支持，跳过 dx=" + std::to_string(v[0]) +
      ", dy=" + std::to_string(v[1]));
  return Ref::none();
}

Ref ms_drag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"from_x", "from_y", "to_x", "to_y"};
  int32_t v[4];
  if (!parse_ints("drag", names, args, nargs, kwnames, v)) return {};
  DispatcherCore& core = core_of(self);
  if (injects(core)) {
    bool ok = inject(core, [&](X11Injector& x) {
      x11_move_step(core, x, v[0], v[1]);
      x11_button_step(core, x, 1, true);
      x11_move_step(core, x, v[2], v[3]);
      x11_button_step(core, x, 1, false);
      return std::string();
    });
    return ok ? Ref::none() : Ref();
  }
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

PyGetSetDef keyboard_getset[] = {
    {"subject", host::getter<get_subject>, nullptr, nullptr, nullptr},
    {"backend_name", host::getter<get_backend_name>, nullptr, nullptr, nullptr},
    {"dispatch_count", host::getter<get_dispatch_count>, nullptr, nullptr, nullptr},
    {"error_count", host::getter<get_error_count>, nullptr, nullptr, nullptr},
    {"self_filtered_count", host::getter<get_self_filtered_count>, nullptr, nullptr, nullptr},
    {"is_running", host::getter<get_is_running>, nullptr, nullptr, nullptr},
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
