#include "dispatcher.hpp"


#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <string_view>
#include <thread>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/shutdown.hpp"
#include "../../host/types.hpp"
#include "../core/subject.hpp"
#include "../platform/md5.hpp"
#include "io.hpp"
#include "types.hpp"

namespace clipboard {
namespace {

using host::Ref;

// State shared by the dispatcher object and its polling thread. The mutex is
// taken with the interpreter lock held and never across a Python call, so
// nobody ever waits for it while needing the interpreter lock.
struct Inner {
  host::Mutex mutex;
  std::deque<ClipSignature> self_writes;  // own writes, oldest first
  std::optional<ClipSignature> last_signature;
  size_t capacity = 1;
  uint64_t dispatch_count = 0;
  uint64_t self_filtered_count = 0;
  uint64_t duplicate_count = 0;
  uint64_t read_error_count = 0;
  uint64_t sequence = 0;
  // The digest of the last content this dispatcher read, keyed by a fast
  // checksum: an unchanged clipboard is not run through MD5 on every poll.
  struct {
    bool valid = false;
    uint64_t length = 0;
    uint64_t check[2] = {0, 0};
    std::string digest;
  } last_digest;

  uint64_t take_sequence() {
    host::LockHoldingGil lock(mutex);
    return ++sequence;
  }
};

// One per start: stop lowers this run's flag only, so a stop followed by a
// quick start never leaves the old thread polling beside the new one.
struct RunToken {
  host::Mutex mutex;
  host::CondVar wake;
  std::atomic<bool> running{true};

  void stop() {
    {
      host::LockHoldingGil lock(mutex);
      running.store(false);
    }
    wake.notify_all();
  }

  // Sleeps `ms` milliseconds or until stopped; true while still running.
  bool sleep_for(uint64_t ms) {
    std::unique_lock<host::Mutex> lock(mutex);
    // Long periods are slept in pieces so the deadline never overflows.
    constexpr uint64_t kPiece = 3'600'000;
    while (ms > 0 && running.load()) {
      uint64_t piece = std::min(ms, kPiece);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(piece);
      if (wake.wait_until(lock, deadline, [&] { return !running.load(); })) break;
      ms -= piece;
    }
    return running.load();
  }
};

struct Dispatcher {
  Dispatcher(DispatcherOptions options, Ref subject_, uint64_t interval)
      : tags(std::move(options.tags)),
        self_source(options.self_source ? *options.self_source : kDefaultSelfSource),
        subject(std::move(subject_)),
        state(std::make_shared<Inner>()),
        interval_ms(interval),
        on_change_data(std::move(options.on_change_data)),
        filter_self(options.filter_self) {
    state->capacity = static_cast<size_t>(std::max<uint64_t>(options.self_filter_cap, 1));
  }

  const std::vector<std::string> tags;
  const std::string self_source;
  const Ref subject;  // PublishSubject
  std::atomic<bool> started{false};
  const std::shared_ptr<Inner> state;
  const uint64_t interval_ms;
  host::Mutex on_change_mutex;
  Ref on_change_data;
  const bool filter_self;
  // The current run and its exit registration (interpreter lock held).
  std::shared_ptr<RunToken> run;
  uint64_t exit_token = 0;
};

Dispatcher& dispatcher_of(PyObject* self) { return host::native<Dispatcher>(self); }

uint64_t interval_to_ms(double interval) {
  double seconds = std::isnan(interval) ? 0.02 : std::max(interval, 0.02);
  double ms = seconds * 1000.0;
  if (ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(ms);
}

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

// A fast 128-bit checksum: four independent multiply-fold lanes over 32-byte
// blocks, so the multiplications overlap. It only decides whether the last
// MD5 digest can be reused for content of the same length; it is never kept
// in place of the digest.
uint64_t fold(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

void checksum(std::string_view data, uint64_t out[2]) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                     k2 = 0x8ebc6af09c88c6e3ull, k3 = 0x589965cc75374cc3ull;
  const uint64_t n = data.size();
  uint64_t a = k0 ^ n, b = k1 + n, c = k2 ^ (n << 1), d = k3 + (n << 1);
  auto load = [](const char* q, size_t len) {
    uint64_t w = 0;
    std::memcpy(&w, q, len);
    return w;
  };
  const char* p = data.data();
  size_t left = data.size();
  for (; left >= 32; p += 32, left -= 32) {
    uint64_t w0 = load(p, 8), w1 = load(p + 8, 8), w2 = load(p + 16, 8), w3 = load(p + 24, 8);
    a = fold(w0 ^ k1 ^ a, w1 ^ k0);
    b = fold(w1 ^ k3 ^ b, w0 ^ k2);
    c = fold(w2 ^ k0 ^ c, w3 ^ k3);
    d = fold(w3 ^ k2 ^ d, w2 ^ k1);
  }
  uint64_t tail[4] = {0, 0, 0, 0};
  std::memcpy(tail, p, left);
  a = fold(tail[0] ^ k1 ^ a, tail[1] ^ k0 ^ left);
  b = fold(tail[1] ^ k3 ^ b, tail[0] ^ k2 ^ left);
  c = fold(tail[2] ^ k0 ^ c, tail[3] ^ k3 ^ left);
  d = fold(tail[3] ^ k2 ^ d, tail[2] ^ k1 ^ left);
  out[0] = fold(a ^ c ^ k3, b ^ d ^ k1);
  out[1] = fold(b ^ c ^ k0, a ^ d ^ k2);
}

// compute_signature for a read, reusing the previous digest when the content
// is unchanged.
ClipSignature read_signature(Inner& state, const io::Snapshot& snapshot) {
  if (!snapshot.text) return compute_signature(snapshot.kind, ClipContent{}, {});
  std::string_view text = snapshot.utf8();
  ClipSignature sig;
  sig.kind = snapshot.kind;
  sig.length = text.size();
  uint64_t check[2];
  checksum(text, check);
  {
    host::LockHoldingGil lock(state.mutex);
    auto& cache = state.last_digest;
    if (cache.valid && cache.length == sig.length && cache.check[0] == check[0] &&
        cache.check[1] == check[1]) {
      sig.digest = cache.digest;
      return sig;
    }
  }
  sig.digest = platform::md5_hex(text);
  host::LockHoldingGil lock(state.mutex);
  state.last_digest.valid = true;
  state.last_digest.length = sig.length;
  state.last_digest.check[0] = check[0];
  state.last_digest.check[1] = check[1];
  state.last_digest.digest = sig.digest;
  return sig;
}

// What a poll needs, whoever runs it.
struct PollSettings {
  Inner& state;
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
    case io::ReadResult::unanswered: {
      // Not known to be empty: nothing is reported and the last state stays,
      // so the owner's text is not emitted again once it answers.
      host::LockHoldingGil lock(p.state.mutex);
      ++p.state.read_error_count;
      return true;
    }
  }
  ClipSignature sig = read_signature(p.state, snapshot);
  {
    host::LockHoldingGil lock(p.state.mutex);
    if (p.filter_self &&
        std::find(p.state.self_writes.begin(), p.state.self_writes.end(), sig) !=
            p.state.self_writes.end()) {
      // The entry stays: each further pass over the same state counts again.
      ++p.state.self_filtered_count;
      return true;
    }
    if (p.state.last_signature && *p.state.last_signature == sig) {
      ++p.state.duplicate_count;
      return true;
    }
    p.state.last_signature = std::move(sig);
    ++p.state.dispatch_count;
  }
  double timestamp = now_seconds();
  uint64_t sequence = p.state.take_sequence();
  if (p.on_change_data) {
    Ref replacement = Ref::steal(PyObject_CallNoArgs(p.on_change_data));
    if (replacement) {
      core::subject_on_next(p.subject, replacement.get());
      return true;
    }
    PyErr_Clear();  // fall back to the record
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
  std::shared_ptr<RunToken> run;
  std::shared_ptr<Inner> state;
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
    while (t->run->running.load()) {
      {
        host::PythonEntry entry;
        if (!entry.ok()) break;  // interpreter closing
        if (!t->run->running.load()) break;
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
bool running(Dispatcher& d) { return d.started.load() && d.run && d.run->running.load(); }

Ref py_is_running(PyObject* self) { return Ref::boolean(running(dispatcher_of(self))); }

template <uint64_t Inner::*Counter>
Ref py_counter(PyObject* self) {
  Inner& state = *dispatcher_of(self).state;
  host::LockHoldingGil lock(state.mutex);
  return host::from_u64(state.*Counter);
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
    {"dispatch_count", host::getter<py_counter<&Inner::dispatch_count>>, nullptr,
     "Changes accepted plus writes made.", nullptr},
    {"self_filtered_count", host::getter<py_counter<&Inner::self_filtered_count>>, nullptr,
     "Reads left out as the dispatcher's own writes.", nullptr},
    {"duplicate_count", host::getter<py_counter<&Inner::duplicate_count>>, nullptr,
     "Reads left out as repeats of the last change.", nullptr},
    {"read_error_count", host::getter<py_counter<&Inner::read_error_count>>, nullptr,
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

}  // namespace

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

PyTypeObject* dispatcher_type() { return dispatcher_lazy.get(); }

bool is_dispatcher(PyObject* obj) {
  PyTypeObject* type = dispatcher_type();
  if (!type) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, type);
}

Ref create_dispatcher(DispatcherOptions options) {
  Ref subject = core::new_publish_subject();
  if (!subject) return {};
  uint64_t interval = interval_to_ms(options.interval);
  return host::make_boxed<Dispatcher>(dispatcher_type(), std::move(options), std::move(subject),
                                      interval);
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
  auto run = std::make_shared<RunToken>();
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
  {
    // Remembered before the write: the interpreter lock is released while
    // the clipboard thread writes, and a poll that reads the new text back
    // in the meantime must know it as ours.
    host::LockHoldingGil lock(d.state->mutex);
    d.state->self_writes.push_back(sig);
  }
  if (write && !io::write_text(clip.data)) {
    // Nothing was written: the fingerprint goes again (the newest equal
    // entry, which is this call's unless another write of the same state
    // came after it).
    host::LockHoldingGil lock(d.state->mutex);
    auto& writes = d.state->self_writes;
    for (auto it = writes.end(); it != writes.begin();) {
      --it;
      if (*it == sig) {
        writes.erase(it);
        break;
      }
    }
    return {};
  }
  {
    host::LockHoldingGil lock(d.state->mutex);
    while (d.state->self_writes.size() > d.state->capacity) d.state->self_writes.pop_front();
    ++d.state->dispatch_count;
  }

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
  double timestamp = now_seconds();
  uint64_t sequence = d.state->take_sequence();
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
