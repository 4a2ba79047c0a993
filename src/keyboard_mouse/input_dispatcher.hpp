// What a KeyboardDispatcher and a MouseDispatcher share: their state, the
// run that a start begins (a backend's polling thread feeds a consumer
// thread, which turns raw events into records and pushes them into the
// dispatcher's PublishSubject), the methods common to both classes and the X
// injection their actions go through. The two classes differ in a Device
// (what the backend and the records are) and in their actions: see
// keyboard_dispatcher.cpp and mouse_dispatcher.cpp.
//
// Lock order: the interpreter lock, then backend_mutex (taken through
// unique_lock_holding_gil). inject_mutex is taken with the interpreter lock
// released and nothing under it touches Python.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../platform/run_token.hpp"
#include "../../host/shutdown.hpp"
#include "../../host/types.hpp"
#include "../core/subject.hpp"
#include "../platform/channel.hpp"
#include "../platform/clock.hpp"
#include "backends.hpp"
#include "self_events.hpp"
#include "x11_backend.hpp"

namespace keyboard_mouse {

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
  std::shared_ptr<platform::RunToken> run;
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

inline InputDispatcherState& state_of(PyObject* self) {
  return *host::native<DispatcherObject>(self).state;
}
inline std::shared_ptr<InputDispatcherState> shared_state_of(PyObject* self) {
  return host::native<DispatcherObject>(self).state;
}

// Remembers one action's event so the consumer drops what it causes.
void register_self_event(InputDispatcherState& state, uint32_t key_code, bool release);

// Actions inject through X while the dispatcher runs (or would run) the x11
// backend; after a fallback they are the polling backend's stubs.
inline bool injects(const InputDispatcherState& state) {
  return state.x11 && !state.fell_back.load();
}

// Stops the current run: flags, consumer, backend. Called with the
// interpreter lock held (from stop() or the exit hook); the wait for the
// polling thread happens with the lock released, as that thread never needs it.
void halt(InputDispatcherState& state);

// The run's backend ended by itself (its X connection broke): the run is
// over, counted as an error, and the process carries on.
void backend_lost(const std::shared_ptr<InputDispatcherState>& state,
                  const std::shared_ptr<platform::RunToken>& run);

// The single argument `arg` of `function`, as a str.
std::string parse_string_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             const char* function, const char* arg, bool& ok);

// Methods and getters common to both classes.
Ref dispatcher_stop(PyObject* self);
Ref dispatcher_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref dispatcher_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
Ref get_subject(PyObject* self);
Ref get_backend_name(PyObject* self);
Ref get_unmapped_key_count(PyObject* self);
Ref get_dispatch_count(PyObject* self);
Ref get_error_count(PyObject* self);
Ref get_self_filtered_count(PyObject* self);
Ref get_is_running(PyObject* self);

// The run ---------------------------------------------------------------------------

template <class Device>
void consume(const std::shared_ptr<InputDispatcherState>& state,
             const std::shared_ptr<platform::RunToken>& run,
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
  auto run = std::make_shared<platform::RunToken>();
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

template <class Device>
Ref dispatcher_enter(PyObject* self) {
  Ref started = host::guarded([&] { return dispatcher_start<Device>(self); });
  if (!started) PyErr_Clear();
  return Ref::borrow(self);
}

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

// Type objects ----------------------------------------------------------------------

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

#define DISPATCHER_COMMON_GETTERS                                                            \
  {"subject", host::getter<get_subject>, nullptr, nullptr, nullptr},                         \
      {"backend_name", host::getter<get_backend_name>, nullptr, nullptr, nullptr},           \
      {"dispatch_count", host::getter<get_dispatch_count>, nullptr, nullptr, nullptr},       \
      {"error_count", host::getter<get_error_count>, nullptr, nullptr, nullptr},             \
      {"self_filtered_count", host::getter<get_self_filtered_count>, nullptr, nullptr,       \
       nullptr},                                                                             \
      {"is_running", host::getter<get_is_running>, nullptr, nullptr, nullptr}

}  // namespace keyboard_mouse
