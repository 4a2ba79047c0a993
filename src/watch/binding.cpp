#include "binding.hpp"

#include <cmath>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "../core/hot_source.hpp"
#include "../platform/clock.hpp"
#include "../platform/inotify_watcher.hpp"
#include "subject_support.hpp"

namespace watch {

using host::Ref;

namespace {

bool convert_args(PyObject* paths, PyObject* backend, PyObject* change_types, PyObject* interval,
                  DispatcherArgs& out) {
  if (paths && paths != Py_None && !host::to_string_list(paths, "paths", out.paths)) return false;
  if (backend && !host::to_string(backend, "backend", out.backend)) return false;
  if (change_types && change_types != Py_None) {
    if (PyUnicode_Check(change_types)) {
      return host::argument_error("change_types", "Can't extract `str` to `Vec`");
    }
    if (!PySequence_Check(change_types)) {
      return host::cannot_convert("change_types", change_types, "PySequence");
    }
    Ref seq = Ref::steal(PySequence_Fast(change_types, "expected a sequence"));
    if (!seq) return false;
    std::unordered_set<uint32_t> kinds;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      uint32_t kind = 0;
      if (!host::to_u32(PySequence_Fast_GET_ITEM(seq.get(), i), "change_types", kind)) return false;
      kinds.insert(kind);
    }
    out.change_types = std::move(kinds);
  }
  if (interval && !host::to_f64(interval, "interval", out.interval)) return false;
  return true;
}

host::Signature dispatcher_signature(const char* function_name) {
  return host::Signature(function_name, {host::optional("paths"), host::optional("backend"),
                                         host::optional("change_types"), host::optional("interval")});
}

// Methods -----------------------------------------------------------------------

Ref py_start(PyObject* self) {
  dispatcher_of(self).engine->start();
  return Ref::none();
}

Ref py_stop(PyObject* self) {
  dispatcher_of(self).engine->stop();
  return Ref::none();
}

Ref py_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("on_next")});
  PyObject* on_next = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next)) return {};
  return subscribe_to_dispatcher(self, on_next);
}

}  // namespace

void start_dispatcher(PyObject* dispatcher) { dispatcher_of(dispatcher).engine->start(); }

Ref subscribe_to_dispatcher(PyObject* dispatcher, PyObject* on_next) {
  DispatcherObject& d = dispatcher_of(dispatcher);
  PyTypeObject* type = d.handle_type();
  if (!type) return {};
  uint64_t id = d.engine->subscribe(on_next);
  Ref handle = host::make_boxed<HandleObject>(type, d.engine, id);
  if (!handle) {
    d.engine->unsubscribe(id);  // nobody could ever dispose it
    return handle;
  }
  if (core::HotSubscriptionSink* sink = core::hot_subscription_sink()) {
    sink->hot_subscription(d.engine->ends(),
                           core::DisposeAction([c = d.engine, id] { c->unsubscribe(id); }));
  }
  return handle;
}

namespace {

Ref py_add_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string path;
  if (!parse_path_arg("add_path", args, nargs, kwnames, path)) return {};
  dispatcher_of(self).engine->add_path(path);
  return Ref::none();
}

Ref py_remove_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string path;
  if (!parse_path_arg("remove_path", args, nargs, kwnames, path)) return {};
  dispatcher_of(self).engine->remove_path(path);
  return Ref::none();
}

Ref py_enter(PyObject* self) {
  dispatcher_of(self).engine->start();
  return Ref::borrow(self);
}

Ref py_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_exit_args(args, nargs, kwnames)) return {};
  dispatcher_of(self).engine->stop();
  return Ref::boolean(false);
}

Ref get_backend_name(PyObject* self) { return host::from_string(dispatcher_of(self).backend_name); }
Ref get_is_running(PyObject* self) { return Ref::boolean(dispatcher_of(self).engine->running()); }
Ref get_dispatch_count(PyObject* self) { return host::from_u64(dispatcher_of(self).engine->dispatch_count()); }
Ref get_error_count(PyObject* self) { return host::from_u64(dispatcher_of(self).engine->error_count()); }
Ref get_overflow_count(PyObject* self) {
  return host::from_u64(dispatcher_of(self).engine->overflow_count());
}

// Subscription handles -------------------------------------------------------------

Ref handle_dispose(PyObject* self) {
  HandleObject& h = host::native<HandleObject>(self);
  // The flag is switched first and only once: a second dispose(), or one
  // racing on another thread, removes nothing.
  if (!h.disposed.exchange(true)) h.engine->unsubscribe(h.subscriber_id);
  return Ref::none();
}

Ref handle_is_disposed(PyObject* self) {
  return Ref::boolean(host::native<HandleObject>(self).disposed.load());
}

}  // namespace

bool parse_dispatcher_args(const char* function_name, PyObject* args, PyObject* kwargs,
                           DispatcherArgs& out) {
  const host::Signature sig = dispatcher_signature(function_name);
  PyObject *paths = nullptr, *backend = nullptr, *change_types = nullptr, *interval = nullptr;
  if (!sig.parse_tuple(args, kwargs, paths, backend, change_types, interval)) return false;
  return convert_args(paths, backend, change_types, interval, out);
}

bool parse_dispatcher_fastargs(const char* function_name, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, DispatcherArgs& out) {
  const host::Signature sig = dispatcher_signature(function_name);
  PyObject *paths = nullptr, *backend = nullptr, *change_types = nullptr, *interval = nullptr;
  if (!sig.parse(args, nargs, kwnames, paths, backend, change_types, interval)) return false;
  return convert_args(paths, backend, change_types, interval, out);
}

std::string choose_backend(const std::string& requested) {
  if (requested == "polling") return "polling";
  return platform::InotifyWatcher::probe(nullptr) ? "native" : "polling";
}

Ref new_dispatcher(PyTypeObject* type, DispatcherArgs args, std::shared_ptr<const WatchPolicy> policy,
                   PyTypeObject* (*handle_type)()) {
  DispatcherObject d;
  d.backend_name = choose_backend(args.backend);
  DispatcherConfig config;
  config.paths = std::move(args.paths);
  config.use_polling = d.backend_name == "polling";
  config.change_types = std::move(args.change_types);
  config.interval_ms = platform::interval_ms(args.interval, 0.01);
  d.engine = WatchEngine::create(std::move(policy), std::move(config));
  d.handle_type = handle_type;
  return host::make_boxed<DispatcherObject>(type, std::move(d));
}

DispatcherObject& dispatcher_of(PyObject* self) { return host::native<DispatcherObject>(self); }

PyMethodDef dispatcher_methods[] = {
    {"start", host::cfunc(host::noargs<py_start>), METH_NOARGS,
     "start($self)\n--\n\nStarts watching; does nothing when already running."},
    {"stop", host::cfunc(host::noargs<py_stop>), METH_NOARGS,
     "stop($self)\n--\n\nStops watching; harmless when not running."},
    {"subscribe", host::cfunc(host::fastcall<py_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, on_next)\n--\n\nCalls on_next with every record; returns a handle that "
     "removes it again."},
    {"add_path", host::cfunc(host::fastcall<py_add_path>), METH_FASTCALL | METH_KEYWORDS,
     "add_path($self, path)\n--\n\nWatches one more path (at once when running)."},
    {"remove_path", host::cfunc(host::fastcall<py_remove_path>), METH_FASTCALL | METH_KEYWORDS,
     "remove_path($self, path)\n--\n\nStops watching the first watched path equal to path."},
    {"__enter__", host::cfunc(host::noargs<py_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nStarts the dispatcher and returns it."},
    {"__exit__", host::cfunc(host::fastcall<py_exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _tb)\n--\n\nStops the dispatcher; returns False."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef dispatcher_getset[] = {
    {"backend_name", host::getter<get_backend_name>, nullptr, "\"native\" or \"polling\".", nullptr},
    {"is_running", host::getter<get_is_running>, nullptr, "Whether the dispatcher is running.", nullptr},
    {"dispatch_count", host::getter<get_dispatch_count>, nullptr, "Records delivered.", nullptr},
    {"error_count", host::getter<get_error_count>, nullptr, "Records that could not be built.", nullptr},
    {"overflow_count", host::getter<get_overflow_count>, nullptr,
     "Kernel queue overflows seen since construction; each one was followed by a rescan.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef handle_methods[] = {
    {"dispose", host::cfunc(host::noargs<handle_dispose>), METH_NOARGS,
     "dispose($self)\n--\n\nRemoves this handle's subscriber; later calls do nothing."},
    {"is_disposed", host::cfunc(host::noargs<handle_is_disposed>), METH_NOARGS,
     "is_disposed($self)\n--\n\nWhether dispose() has been called."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace watch
