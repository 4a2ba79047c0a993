#include "dispatcher.hpp"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <system_error>
#include <thread>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/quiet_call.hpp"
#include "../platform/run_token.hpp"
#include "../../host/shutdown.hpp"
#include "../../host/types.hpp"
#include "../core/subject.hpp"
#include "../platform/clock.hpp"
#include "fingerprints.hpp"
#include "io.hpp"
#include "clip_data.hpp"

namespace clipboard {
namespace {

using host::Ref;

inline constexpr const char* kDefaultSelfSource = "tidewire:vantor";
inline constexpr uint64_t kSelfFilterCapacity = 32;

struct DispatcherOptions {
  std::string backend = "auto";       // accepted for compatibility, selects nothing
  host::Ref change_types;             // accepted and dropped
  std::vector<std::string> tags;
  bool filter_self = true;
  host::Ref self_filter;              // accepted and dropped
  double interval = 0.2;              // seconds
  std::optional<std::string> self_source;
  uint64_t self_filter_cap = kSelfFilterCapacity;
  host::Ref on_change_data;           // null when absent
};

// What a dispatcher shares with its polling thread.
struct Shared {
  explicit Shared(uint64_t self_filter_cap) : fingerprints(self_filter_cap) {}
  FingerprintCache fingerprints;
  platform::SequenceCounter sequence;  // this dispatcher's records, from 1
};

struct Dispatcher {
  Dispatcher(DispatcherOptions options, Ref subject_, uint64_t interval)
      : tags(std::move(options.tags)),
        self_source(options.self_source ? *options.self_source : kDefaultSelfSource),
        subject(std::move(subject_)),
        state(std::make_shared<Shared>(options.self_filter_cap)),
        interval_ms(interval),
        on_change_data(std::move(options.on_change_data)),
        filter_self(options.filter_self) {}

  const std::vector<std::string> tags;
  const std::string self_source;
  const Ref subject;  // PublishSubject
  std::atomic<bool> started{false};
  const std::shared_ptr<Shared> state;
  const uint64_t interval_ms;
  host::Mutex on_change_mutex;
  Ref on_change_data;
  const bool filter_self;
  // The current run and its exit registration (interpreter lock held).
  std::shared_ptr<platform::RunToken> run;
  uint64_t exit_token = 0;
};

Dispatcher& dispatcher_of(PyObject* self) { return host::native<Dispatcher>(self); }

Ref make_metadata(const std::string& source, bool raise) {
  Ref metadata = Ref::steal(PyDict_New());
  if (!metadata) return {};
  Ref text = host::from_string(source);
  if (!text || PyDict_SetItemString(metadata.get(), "_source", text.get()) < 0) {
    if (raise) return {};
    PyErr_Clear();
  }
  return metadata;
}

// What a poll needs, whoever runs it.
struct PollSettings {
  Shared& state;
  PyObject* subject;
  const std::vector<std::string>& tags;
  const std::string& self_source;
  bool filter_self;
  PyObject* on_change_data;  // null on the polling thread, which never calls it
  bool raise;                // try_dispatch_once raises what the thread discards
};

// One pass: read, fingerprint, filter, number, emit. Interpreter lock held.
// False with the error set on failure; `lost` tells a failure that was the
// loss of the X display.
bool poll_once(const PollSettings& p, bool& lost) {
  io::Snapshot snapshot;
  lost = false;
  switch (io::read(snapshot)) {
    case io::ReadResult::ok:
      break;
    case io::ReadResult::failed:
      return false;
    case io::ReadResult::lost:
      lost = true;
      return false;
    case io::ReadResult::unanswered:
      // Not known to be empty: nothing is reported and the last state stays,
      // so the owner's text is not emitted again once it answers.
      p.state.fingerprints.count_unanswered();
      return true;
  }
  std::optional<std::string_view> text;
  if (snapshot.text) text = snapshot.utf8();
  ClipSignature sig = p.state.fingerprints.of_read(snapshot.kind, text);
  if (p.state.fingerprints.admit(std::move(sig), p.filter_self) !=
      FingerprintCache::Verdict::fresh) {
    return true;
  }
  double timestamp = platform::epoch_seconds();
  uint64_t sequence = p.state.sequence.take();
  if (p.on_change_data) {
    Ref replacement = Ref::steal(PyObject_CallNoArgs(p.on_change_data));
    if (replacement) {
      core::subject_on_next(p.subject, replacement.get());
      return true;
    }
    host::drop_failure();  // fall back to the record
  }
  Ref metadata = make_metadata(p.self_source, p.raise);
  if (!metadata) return false;
  ClipContent content;
  if (snapshot.text) content = ClipContent::text(std::string(snapshot.utf8()));
  Ref record = make_clip_data(std::move(content), {}, p.tags,
                              make_change_type(snapshot.kind), std::move(metadata), timestamp,
                              sequence);
  if (!record) return false;
  core::subject_on_next(p.subject, record.get());
  return true;
}

// Everything the polling thread owns. It holds no reference to the
// dispatcher object, only to what the dispatcher shares with it.
struct PollThread {
  std::shared_ptr<platform::RunToken> run;
  std::shared_ptr<Shared> state;
  host::ThreadSafeRef subject;
  std::vector<std::string> tags;
  std::string self_source;
  uint64_t interval_ms;
  bool filter_self;
};

void poll_loop(std::unique_ptr<PollThread> t) {
  PollSettings settings{*t->state, t->subject.get(), t->tags, t->self_source,
                        t->filter_self, nullptr, false};
  try {
    while (!t->run->stopped()) {
      {
        host::PythonEntry entry;
        if (!entry.ok()) break;  // interpreter closing
        if (t->run->stopped()) break;
        try {
          bool lost = false;
          if (!poll_once(settings, lost)) PyErr_Clear();
          if (lost) {
            // No display to poll: the run ends (is_running turns false) and
            // a later start polls afresh.
            t->run->stop();
            break;
          }
        } catch (...) {
          host::continue_forced_unwind();
          // A failed pass is skipped; the next period tries again.
          if (PyErr_Occurred()) PyErr_Clear();
        }
      }
      if (!t->run->sleep_for(t->interval_ms)) break;
    }
  } catch (...) {
    host::continue_forced_unwind();
  }
}

// Python API ---------------------------------------------------------------

Ref py_subject(PyObject* self) { return dispatcher_of(self).subject; }
Ref py_backend_name(PyObject*) { return host::from_string(io::kBackendName); }
// Started, and the run not ended by itself (a lost display ends it).
bool running(Dispatcher& d) { return d.started.load() && d.run && !d.run->stopped(); }

Ref py_is_running(PyObject* self) { return Ref::boolean(running(dispatcher_of(self))); }

template <uint64_t FingerprintCounts::*Counter>
Ref py_counter(PyObject* self) {
  return host::from_u64(dispatcher_of(self).state->fingerprints.counts().*Counter);
}

Ref py_start(PyObject* self) {
  if (!start_dispatcher(self)) return {};
  return Ref::none();
}

Ref py_stop(PyObject* self) {
  stop_dispatcher(self);
  return Ref::none();
}

Ref py_enter(PyObject* self) {
  if (!start_dispatcher(self)) PyErr_Clear();  // a failed start is not the block's concern
  return Ref::borrow(self);
}

Ref py_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "__exit__", {host::required("_exc_type"), host::required("_exc_val"),
                   host::required("_exc_tb")});
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (!sig.parse(args, nargs, kwnames, type, value, tb)) return {};
  stop_dispatcher(self);
  return Ref::boolean(false);
}

Ref py_try_dispatch_once(PyObject* self) {
  Dispatcher& d = dispatcher_of(self);
  Ref on_change;
  {
    host::LockHoldingGil lock(d.on_change_mutex);
    on_change = d.on_change_data;
  }
  PollSettings settings{*d.state, d.subject.get(), d.tags, d.self_source,
                        d.filter_self, on_change.get(), true};
  bool lost = false;
  if (!poll_once(settings, lost)) return {};
  return Ref::none();
}

Ref py_set_clipboard(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return set_clipboard_call(self, args, nargs, kwnames);
}

// The collector needs to see what the dispatcher holds: a subscriber that
// owns the dispatcher (through a ClipSubject) closes a cycle through the
// subject. Breaking it is the subject's job; here only on_change_data goes.
int dispatcher_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Dispatcher& d = dispatcher_of(self);
  Py_VISIT(d.subject.get());
  std::unique_lock<host::Mutex> lock(d.on_change_mutex, std::try_to_lock);
  if (lock.owns_lock()) Py_VISIT(d.on_change_data.get());
  return 0;
}

int dispatcher_clear(PyObject* self) {
  Dispatcher& d = dispatcher_of(self);
  Ref dropped;
  {
    host::LockHoldingGil lock(d.on_change_mutex);
    dropped = std::move(d.on_change_data);
  }
  return 0;
}

void dispatcher_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  host::boxed_dealloc<Dispatcher>(self);
}

PyMethodDef dispatcher_methods[] = {
    {"start", host::cfunc(host::noargs<py_start>), METH_NOARGS,
     "start($self)\n--\n\nStarts polling the clipboard."},
    {"stop", host::cfunc(host::noargs<py_stop>), METH_NOARGS,
     "stop($self)\n--\n\nStops polling; the thread ends at its next check."},
    {"__enter__", host::cfunc(host::noargs<py_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nStarts polling and returns the dispatcher."},
    {"__exit__", host::cfunc(host::fastcall<py_exit>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nStops polling."},
    {"try_dispatch_once", host::cfunc(host::noargs<py_try_dispatch_once>), METH_NOARGS,
     "try_dispatch_once($self)\n--\n\nPolls once on the calling thread."},
    {"set_clipboard", host::cfunc(host::fastcall<py_set_clipboard>), METH_FASTCALL | METH_KEYWORDS,
     "set_clipboard($self, content=None, files=None, change_type=None, *, source=None, "
     "tags=None, metadata=None)\n--\n\n"
     "Writes text to the clipboard, remembers the write and emits its record."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef dispatcher_getset[] = {
    {"subject", host::getter<py_subject>, nullptr, "The PublishSubject records go to.", nullptr},
    {"backend_name", host::getter<py_backend_name>, nullptr, "Always \"polling\".", nullptr},
    {"dispatch_count", host::getter<py_counter<&FingerprintCounts::dispatched>>, nullptr,
     "Changes accepted plus writes made.", nullptr},
    {"self_filtered_count", host::getter<py_counter<&FingerprintCounts::self_filtered>>, nullptr,
     "Reads left out as the dispatcher's own writes.", nullptr},
    {"duplicate_count", host::getter<py_counter<&FingerprintCounts::duplicates>>, nullptr,
     "Reads left out as repeats of the last change.", nullptr},
    {"read_error_count", host::getter<py_counter<&FingerprintCounts::read_errors>>, nullptr,
     "Reads that found an owner but no text (it did not answer, refused or sent what could "
     "not be read); they report nothing.",
     nullptr},
    {"is_running", host::getter<py_is_running>, nullptr, "True while started.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot dispatcher_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dispatcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dispatcher_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dispatcher_clear)},
    {Py_tp_methods, dispatcher_methods},
    {Py_tp_getset, dispatcher_getset},
    {Py_tp_doc, const_cast<char*>("Polls the clipboard and emits ClipData records.")},
    {0, nullptr},
};

PyType_Spec dispatcher_spec = {"tidewire.ClipboardDispatcher", sizeof(host::Boxed<Dispatcher>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, dispatcher_slots};
host::LazyType dispatcher_lazy(&dispatcher_spec);

// Converts the creation arguments; null or None slots keep the defaults.
// False with a TypeError naming the argument.
bool convert_dispatcher_options(PyObject* interval, PyObject* backend, PyObject* change_types,
                                PyObject* tags, PyObject* filter_self, PyObject* self_filter,
                                PyObject* self_source, PyObject* on_change_data,
                                DispatcherOptions& out) {
  auto given = [](PyObject* obj) { return obj && obj != Py_None; };
  if (given(interval) && !host::to_f64(interval, "interval", out.interval)) return false;
  if (given(backend)) {
    if (!host::to_string(backend, "backend", out.backend)) return false;
    // Lower-cased and otherwise unused: there is one backend.
    std::transform(out.backend.begin(), out.backend.end(), out.backend.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (given(change_types)) out.change_types = Ref::borrow(change_types);
  if (given(tags) && !host::to_string_list(tags, "tags", out.tags)) return false;
  if (given(filter_self) && !host::to_bool(filter_self, "filter_self", out.filter_self)) return false;
  if (given(self_filter)) out.self_filter = Ref::borrow(self_filter);
  if (!host::to_optional_string(self_source, "self_source", out.self_source)) return false;
  if (given(on_change_data)) out.on_change_data = Ref::borrow(on_change_data);
  return true;
}

Ref create_dispatcher(DispatcherOptions options) {
  Ref subject = core::new_publish_subject();
  if (!subject) return {};
  uint64_t interval = platform::interval_ms(options.interval, 0.02);
  return host::make_boxed<Dispatcher>(dispatcher_type(), std::move(options), std::move(subject),
                                      interval);
}

}  // namespace

PyTypeObject* dispatcher_type() { return dispatcher_lazy.get(); }

bool is_dispatcher(PyObject* obj) {
  PyTypeObject* type = dispatcher_type();
  if (!type) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, type);
}

Ref open_dispatcher(const DispatcherArgs& args, bool& auto_start) {
  DispatcherOptions options;
  if (!convert_dispatcher_options(args.interval, args.backend, args.change_types, args.tags,
                                  args.filter_self, args.self_filter, args.self_source,
                                  args.on_change_data, options)) {
    return {};
  }
  auto_start = true;
  if (args.auto_start && args.auto_start != Py_None &&
      !host::to_bool(args.auto_start, "auto_start", auto_start)) {
    return {};
  }
  Ref dispatcher = create_dispatcher(std::move(options));
  if (!dispatcher) return {};
  if (auto_start && !start_dispatcher(dispatcher.get())) return {};
  return dispatcher;
}

bool start_dispatcher(PyObject* self) {
  Dispatcher& d = dispatcher_of(self);
  if (running(d)) return true;
  d.started.store(true);
  if (d.run) {
    // A run that ended by itself.
    d.run.reset();
    host::forget_at_exit(d.exit_token);
    d.exit_token = 0;
  }
  auto run = std::make_shared<platform::RunToken>();
  d.run = run;
  d.exit_token = host::stop_at_exit([run] { run->stop(); });
  std::unique_ptr<PollThread> thread(new PollThread{run, d.state, host::ThreadSafeRef(d.subject),
                                                    d.tags, d.self_source, d.interval_ms,
                                                    d.filter_self});
  try {
    std::thread(poll_loop, std::move(thread)).detach();
  } catch (const std::system_error& e) {
    // The flags stay raised, as a started dispatcher's would; stop() lowers them.
    PyErr_Format(PyExc_RuntimeError, "failed to spawn thread: %s", e.what());
    return false;
  }
  return true;
}

void stop_dispatcher(PyObject* self) {
  Dispatcher& d = dispatcher_of(self);
  d.started.store(false);
  if (d.run) {
    d.run->stop();
    d.run.reset();
    host::forget_at_exit(d.exit_token);
    d.exit_token = 0;
  }
  core::subject_signal_end(d.subject.get());
}

bool dispatcher_running(PyObject* self) { return running(dispatcher_of(self)); }

PyObject* dispatcher_subject(PyObject* self) { return dispatcher_of(self).subject.get(); }

Ref set_clipboard_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const host::Signature sig(
      "set_clipboard",
      {host::optional("content"), host::optional("files"), host::optional("change_type"),
       host::keyword_only("source"), host::keyword_only("tags"), host::keyword_only("metadata")});
  PyObject *content = nullptr, *files = nullptr, *change_type = nullptr, *source = nullptr,
           *tags = nullptr, *metadata = nullptr;
  if (!sig.parse(args, nargs, kwnames, content, files, change_type, source, tags, metadata)) {
    return {};
  }
  return set_clipboard(self, content, files, change_type, source, tags, metadata);
}

Ref set_clipboard(PyObject* self, PyObject* content, PyObject* files, PyObject* change_type,
                  PyObject* source, PyObject* tags, PyObject* metadata) {
  Dispatcher& d = dispatcher_of(self);
  auto given = [](PyObject* obj) { return obj && obj != Py_None; };

  std::vector<std::string> file_list, tag_list;
  if (given(files) && !host::to_string_list(files, "files", file_list)) return {};
  if (given(change_type) && !is_change_type(change_type)) {
    host::cannot_convert("change_type", change_type, "ChangeType");
    return {};
  }
  std::optional<std::string> source_text;
  if (!host::to_optional_string(source, "source", source_text)) return {};
  if (given(tags) && !host::to_string_list(tags, "tags", tag_list)) return {};
  if (given(metadata) && !host::expect_dict(metadata, "metadata")) return {};

  ClipContent clip;
  std::string bytes;
  bool write = false;
  if (!given(content)) {
    // none
  } else if (PyUnicode_Check(content)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(content, &size);
    if (!data) {
      PyErr_Clear();  // text that has no UTF-8 form gives no content
    } else {
      clip = ClipContent::text(std::string(data, static_cast<size_t>(size)));
      write = true;
    }
  } else if (read_byte_sequence(content, bytes)) {
    clip = ClipContent::bytes(std::move(bytes));
  }

  uint8_t kind;
  if (given(change_type)) {
    kind = change_type_value(change_type);
  } else {
    kind = clip.kind == ClipContent::Kind::none   ? kClear
           : clip.kind == ClipContent::Kind::text ? kText
                                                  : kImage;
  }
  ClipSignature sig = compute_signature(kind, clip, file_list);
  // Remembered before the write: the interpreter lock is released while the
  // clipboard thread writes, and a poll that reads the new text back in the
  // meantime must know it as ours.
  d.state->fingerprints.remember_write(sig);
  if (write && !io::write_text(clip.data)) {
    d.state->fingerprints.forget_write(sig);  // nothing was written
    return {};
  }
  d.state->fingerprints.confirm_write();

  const std::string& source_tag = source_text ? *source_text : d.self_source;
  tag_list.insert(tag_list.end(), d.tags.begin(), d.tags.end());
  Ref record_metadata = given(metadata) ? Ref::borrow(metadata) : Ref::steal(PyDict_New());
  if (!record_metadata) return {};
  // Through the mapping protocol, so a dict subclass sees the assignment.
  Ref key = Ref::steal(PyUnicode_FromString("_source"));
  Ref source_obj = host::from_string(source_tag);
  if (!key || !source_obj ||
      PyObject_SetItem(record_metadata.get(), key.get(), source_obj.get()) < 0) {
    host::ensure_error_set();
    return {};
  }
  double timestamp = platform::epoch_seconds();
  uint64_t sequence = d.state->sequence.take();
  Ref kind_obj = make_change_type(kind);
  if (!kind_obj) return {};
  Ref record = make_clip_data(std::move(clip), std::move(file_list), std::move(tag_list),
                              std::move(kind_obj), std::move(record_metadata), timestamp,
                              sequence);
  if (!record) return {};
  core::subject_on_next(d.subject.get(), record.get());
  return record;
}

}  // namespace clipboard
