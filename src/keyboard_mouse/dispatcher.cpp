#include "dispatcher.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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
#include "../../host/run_token.hpp"
#include "../../host/shutdown.hpp"
#include "../../host/types.hpp"
#include "../core/subject.hpp"
#include "../platform/channel.hpp"
#include "../platform/clock.hpp"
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

// State shared by the Python object, the consumer threads of every run and
// the exit hook.
struct InputDispatcherState {
  InputDispatcherState(uint64_t interval, bool filter, size_t cap, Ref subject_object, bool use_x11)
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

  // Guarded by the interpreter lock. Each start gets its own token, so a
  // consumer of an earlier run never keeps going beside a new one.
  std::shared_ptr<host::RunToken> run;
  uint64_t exit_token = 0;
  // Bumped by every start and stop: a start that released the interpreter
  // lock to open its backend learns whether a stop or another start came in
  // meanwhile.
  uint64_t generation = 0;

  // The PublishSubject, the same object for life. A consumer thread may end
  // up holding the last reference to this state.
  host::ThreadSafeRef subject;
};

struct DispatcherObject {
  std::shared_ptr<InputDispatcherState> state;
  Ref self_filter;  // kept, never consulted
};

InputDispatcherState& state_of(PyObject* self) { return *host::native<DispatcherObject>(self).state; }
std::shared_ptr<InputDispatcherState> shared_state_of(PyObject* self) {
  return host::native<DispatcherObject>(self).state;
}

void register_self_event(InputDispatcherState& state, uint32_t key_code, bool release) {
  if (!state.filter_self) return;
  state.self_events.record(platform::epoch_seconds(), key_code, release);
}

// Actions inject through X while the dispatcher runs (or would run) the x11
// backend; after a fallback they are the polling backend's stubs.
bool injects(const InputDispatcherState& state) { return state.x11 && !state.fell_back.load(); }

// Stops the current run: flags, consumer, backend. Called with the
// interpreter lock held (from stop() or the exit hook); the wait for the
// polling thread happens with the lock released, as that thread never needs it.
void halt(InputDispatcherState& state) {
  ++state.generation;
  state.running.store(false);
  state.consumer_flag.store(false);
  if (state.run) {
    state.run->stop();
    state.run.reset();
  }
  std::unique_ptr<KeyboardBackend> keyboard;
  std::unique_ptr<MouseBackend> mouse;
  {
    auto lock = host::unique_lock_holding_gil(state.backend_mutex);
    keyboard = std::move(state.keyboard_backend);
    mouse = std::move(state.mouse_backend);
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

// The run's backend ended by itself (its X connection broke): the run is
// over, counted as an error, and the process carries on. Under the
// interpreter lock like start and stop, so a stop or a new start in between
// is seen, and only the current run's loss changes the flags.
void backend_lost(const std::shared_ptr<InputDispatcherState>& state,
                  const std::shared_ptr<host::RunToken>& run) {
  host::PythonEntry entry;
  if (!entry.ok()) return;
  if (run->stopped() || state->run != run) return;
  state->stats.add_error();
  state->running.store(false);
  state->consumer_flag.store(false);
  run->stop();
  state->run.reset();
  if (state->exit_token) {
    host::forget_at_exit(state->exit_token);
    state->exit_token = 0;
  }
  // The ended backend stays in its slot; the next start or stop disposes
  // of it (its thread has finished, so that wait is short).
}

template <class Device>
void consume(const std::shared_ptr<InputDispatcherState>& state,
             const std::shared_ptr<host::RunToken>& run,
             platform::Channel<typename Device::Event>& channel) {
  using Event = typename Device::Event;
  InputDispatcherState& st = *state;
  bool lost = run_consumer<Event>(
      channel, *run,
      [&](const Event& e) { return st.filter_self && Device::is_self_event(st, e); },
      [&](const Event& e) {
        host::PythonEntry entry;
        if (!entry.ok()) return Delivery::stop;  // the interpreter is closing
        if (run->stopped()) return Delivery::stop;
        Ref record = Device::record(e);
        if (!record) {
          PyErr_Clear();
          return Delivery::skipped;
        }
        core::subject_on_next(st.subject.get(), record.get());
        return Delivery::delivered;
      },
      st.stats);
  if (lost) backend_lost(state, run);
}

template <class Device>
Ref start_device(const std::shared_ptr<InputDispatcherState>& state) {
  using Event = typename Device::Event;
  auto channel = platform::Channel<Event>::create();
  std::unique_ptr<typename Device::Backend> backend;
  if (state->x11) {
    backend = Device::x11_backend(*state);
  } else {
    backend = std::make_unique<typename Device::Polling>(state->interval_ms, platform_queries());
  }
  std::optional<std::string> error;
  const uint64_t generation = ++state->generation;
  {
    // Opening a display talks to the X server: not with the interpreter lock.
    host::GilRelease released;
    error = backend->start(channel->sender());
  }
  if (state->generation != generation) {
    // Stopped (and perhaps started again) meanwhile: this start is void.
    channel->close();
    host::GilRelease released;
    backend.reset();
    return Ref::none();
  }
  state->fell_back.store(state->x11 && error.has_value());
  if (error) {
    host::write_fd(2, std::string("[") + Device::kClass + "] backend.start() failed: " + *error +
                          ", falling back to polling\n");
    state->stats.add_error();
    channel->close();
    channel = platform::Channel<Event>::create();
    backend = std::make_unique<typename Device::Polling>(state->interval_ms, platform_queries());
    if (std::optional<std::string> again = backend->start(channel->sender())) {
      state->stats.add_error();
      return host::raise_format(PyExc_RuntimeError, "Failed to start polling backend: %s",
                                again->c_str());
    }
  }
  {
    auto lock = host::unique_lock_holding_gil(state->backend_mutex);
    Device::slot(*state) = std::move(backend);
  }
  auto run = std::make_shared<host::RunToken>();
  try {
    std::thread([state, run, channel]() {
      // Closed however the run ends, so the backend's sends fail from then on
      // and nothing piles up for a consumer that is gone.
      struct CloseAtEnd {
        platform::Channel<Event>& channel;
        ~CloseAtEnd() { channel.close(); }
      } close_at_end{*channel};
      try {
        consume<Device>(state, run, *channel);
      } catch (...) {
        host::continue_forced_unwind();
        // Nothing to report to: the run simply ends.
      }
    }).detach();
  } catch (const std::system_error&) {
    halt(*state);
    throw std::runtime_error("failed to spawn thread");
  }
  state->run = std::move(run);
  // Running dispatchers stop at interpreter exit, before finalization; a weak
  // reference keeps the registry from extending the dispatcher's life.
  state->exit_token = host::stop_at_exit([weak = std::weak_ptr<InputDispatcherState>(state)] {
    if (std::shared_ptr<InputDispatcherState> alive = weak.lock()) halt(*alive);
  });
  return Ref::none();
}

template <class Device>
Ref dispatcher_start(PyObject* self) {
  std::shared_ptr<InputDispatcherState> state = shared_state_of(self);
  if (state->running.exchange(true)) return Ref::none();
  state->consumer_flag.store(true);
  // A start that fails leaves nothing running, and says so: is_running goes
  // back to False rather than reporting a run that does not exist.
  auto roll_back = [&] {
    state->running.store(false);
    state->consumer_flag.store(false);
  };
  try {
    Ref started = start_device<Device>(state);
    if (!started) roll_back();
    return started;
  } catch (...) {
    roll_back();
    throw;
  }
}

Ref dispatcher_stop(PyObject* self) {
  std::shared_ptr<InputDispatcherState> state = shared_state_of(self);
  if (state->exit_token) {
    host::forget_at_exit(state->exit_token);
    state->exit_token = 0;
  }
  halt(*state);
  core::subject_signal_end(state->subject.get());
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
  return core::subject_subscribe(state_of(self).subject.get(), on_next);
}

Ref get_subject(PyObject* self) { return Ref::borrow(state_of(self).subject.get()); }
Ref get_backend_name(PyObject* self) {
  return Ref::steal(PyUnicode_FromString(injects(state_of(self)) ? "x11" : "polling"));
}
Ref get_unmapped_key_count(PyObject* self) {
  return host::from_u64(state_of(self).unmapped_keys->load());
}
Ref get_dispatch_count(PyObject* self) {
  return host::from_u64(state_of(self).stats.read().dispatch_count);
}
Ref get_error_count(PyObject* self) { return host::from_u64(state_of(self).stats.read().error_count); }
Ref get_self_filtered_count(PyObject* self) {
  return host::from_u64(state_of(self).stats.read().self_filtered_count);
}
Ref get_is_running(PyObject* self) { return Ref::boolean(state_of(self).running.load()); }

// Construction ----------------------------------------------------------------------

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
  auto state = std::make_shared<InputDispatcherState>(platform::interval_ms(interval, 0.01), filter_self, cap,
                                               std::move(subject), lowered == "x11");
  return host::make_boxed<DispatcherObject>(type,
                                            DispatcherObject{std::move(state), Ref::borrow(self_filter)});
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
bool inject(InputDispatcherState& state, Steps&& steps) {
  std::string error;
  InjectFailure failure = InjectFailure::none;
  {
    host::GilRelease released;
    std::lock_guard<std::mutex> lock(state.inject_mutex);
    if (!state.injector || state.injector->broken()) {
      state.injector.reset();
      state.injector = X11Injector::open(&error);
    }
    if (!state.injector) {
      failure = InjectFailure::runtime;
    } else {
      error = steps(*state.injector);
      if (!error.empty()) failure = InjectFailure::value;
      if (!state.injector->sync()) {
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
