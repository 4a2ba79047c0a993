/*
 * Implements three Python subject classes that share one SubjectState behind a shared_ptr: a
 * publish subject only forwards values, a behavior subject also keeps the latest value, and a
 * replay subject keeps the last buffer_size values. on_next first stores the value for behavior
 * and replay subjects. It then snapshots the copy-on-write registration list under the mutex,
 * calls each live observer outside the lock, and prunes disposed entries afterwards. subscribe
 * replays stored state to the new observer, then appends a Registration whose disposed flag is
 * shared with the returned Subscription. on_completed swaps in an empty list and fires the end
 * signal; the exported functions at the end let native dispatchers drive these same paths.
 */
#include "subject.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/gil.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "async_iterator.hpp"
#include "hot_source.hpp"
#include "observable.hpp"

namespace core {
namespace {

using host::Ref;

// One subscriber entry. disposed is the same flag the returned Subscription flips, so disposing
// stops delivery without touching the list; the entry is pruned later.
struct Registration {
  // Taken from next_id, which grows by one per subscribe.
  uint64_t id;
  DisposedFlag disposed;
  Ref observer;
};
using RegistrationList = std::vector<Registration>;
using SharedRegistrations = std::shared_ptr<const RegistrationList>;

// Chosen at construction and never changed; it selects what on_next remembers and what subscribe
// replays.
enum class SubjectKind { publish, behavior, replay };

// The subject's mutex is held only to read or swap the fields below, never
// while an observer runs, and no Python reference is released while it is
// held (a destructor could run Python code that re-enters the subject).
struct SubjectState {
  explicit SubjectState(SubjectKind k) : kind(k) {}
  const SubjectKind kind;
  host::Mutex mutex;
  // Copy-on-write: on_next takes the current list without copying it.
  SharedRegistrations observers = std::make_shared<const RegistrationList>();
  uint64_t next_id = 0;
  Ref current;                // BehaviorSubject
  std::deque<Ref> buffer;     // ReplaySubject, oldest first
  uint64_t buffer_size = 0;   // ReplaySubject
  // Fired by on_completed, and by the dispatcher that feeds the subject when
  // it stops; only async iterators listen.
  const SharedEndSignal ends = std::make_shared<EndSignal>();
};

using SubjectHandle = std::shared_ptr<SubjectState>;

SubjectState& state_of(PyObject* self) { return *host::native<SubjectHandle>(self); }

// A behavior subject replaces current; a replay subject appends the value and trims from the front
// down to buffer_size. With buffer_size 2 and values a, b, c, the buffer ends as b, c and a is
// evicted; with buffer_size 0, every value is evicted at once. Publish subjects store nothing.
void remember_value(SubjectState& s, PyObject* value) {
  Ref replaced;  // released after unlocking
  // Evicted values join replaced here and are released at scope exit, after the lock is gone.
  std::deque<Ref> evicted;
  {
    host::LockHoldingGil lock(s.mutex);
    if (s.kind == SubjectKind::behavior) {
      replaced = std::move(s.current);
      s.current = Ref::borrow(value);
    } else if (s.kind == SubjectKind::replay) {
      s.buffer.push_back(Ref::borrow(value));
      while (s.buffer.size() > s.buffer_size) {
        evicted.push_back(std::move(s.buffer.front()));
        s.buffer.pop_front();
      }
    }
  }
}

// Rebuilds the list from live registrations and installs it as a fresh copy, so any snapshot that
// on_next is iterating stays unchanged.
void remove_disposed(SubjectState& s) {
  SharedRegistrations old;
  {
    host::LockHoldingGil lock(s.mutex);
    auto kept = std::make_shared<RegistrationList>();
    kept->reserve(s.observers->size());
    for (const Registration& r : *s.observers) {
      if (!r.disposed->load(std::memory_order_acquire)) kept->push_back(r);
    }
    // The old list is kept in old so its last references drop after unlocking.
    old = std::move(s.observers);
    s.observers = std::move(kept);
  }
}

// Values are remembered before the snapshot is taken, so a subscriber that joins during delivery
// of v still receives v from current or the buffer.
void on_next_impl(SubjectState& s, PyObject* value) {
  if (s.kind != SubjectKind::publish) remember_value(s, value);
  SharedRegistrations snapshot;
  {
    host::LockHoldingGil lock(s.mutex);
    // Copying the shared_ptr is the whole snapshot; later subscribes or prunes swap s.observers
    // and do not disturb this iteration.
    snapshot = s.observers;
  }
  bool saw_disposed = false;
  for (const Registration& r : *snapshot) {
    if (r.disposed->load(std::memory_order_acquire)) {
      saw_disposed = true;
      continue;
    }
    // Called without the lock, so observers may subscribe, dispose or emit again on this subject.
    deliver_ignoring_errors(r.observer.get(), value);
  }
  // A second scan catches entries that an observer disposed during this delivery, so they are
  // pruned now rather than on the next on_next.
  if (!saw_disposed) {
    for (const Registration& r : *snapshot) {
      if (r.disposed->load(std::memory_order_acquire)) {
        saw_disposed = true;
        break;
      }
    }
  }
  if (saw_disposed) remove_disposed(s);
}

// The order is: take an id, replay stored state, create the Subscription, then append the
// registration. If creating the Subscription fails, nothing is registered, though the replay has
// already been delivered.
Ref subscribe_impl(SubjectState& s, PyObject* observer) {
  uint64_t id;
  {
    host::LockHoldingGil lock(s.mutex);
    id = s.next_id++;
  }
  // Shared by the Subscription, the Registration and the hot sink's dispose action, so disposal
  // set by either setter is seen by delivery.
  auto disposed = std::make_shared<std::atomic<bool>>(false);
  if (s.kind == SubjectKind::behavior) {
    Ref current;
    {
      host::LockHoldingGil lock(s.mutex);
      current = s.current;
    }
    // A behavior subject hands the new subscriber its current value before any later on_next; for
    // example, BehaviorSubject(0) delivers 0 at once.
    deliver_ignoring_errors(observer, current.get());
  } else if (s.kind == SubjectKind::replay) {
    std::vector<Ref> replay;
    {
      host::LockHoldingGil lock(s.mutex);
      // Copied under the lock and delivered outside it, oldest first, so observers may call back
      // into the subject.
      replay.assign(s.buffer.begin(), s.buffer.end());
    }
    for (const Ref& v : replay) deliver_ignoring_errors(observer, v.get());
  }
  Ref subscription = make_subscription(disposed);
  if (!subscription) return {};
  SharedRegistrations old;
  {
    // Allocated before locking; the copy made under the lock only adds references, which the mutex
    // rule allows.
    auto grown = std::make_shared<RegistrationList>();
    host::LockHoldingGil lock(s.mutex);
    grown->reserve(s.observers->size() + 1);
    *grown = *s.observers;
    grown->push_back(Registration{id, disposed, Ref::borrow(observer)});
    old = std::move(s.observers);
    s.observers = std::move(grown);
  }
  // When a hot-subscription sink is present, it receives the end signal and an action that marks
  // this registration disposed.
  if (HotSubscriptionSink* sink = hot_subscription_sink()) {
    sink->hot_subscription(
        s.ends, DisposeAction([disposed] { disposed->store(true, std::memory_order_release); }));
  }
  return subscription;
}

// Dropping the list ends delivery to current subscribers. The old list is released after
// unlocking, and the end signal fires after the swap. Later subscribe calls still register
// normally.
void on_completed_impl(SubjectState& s) {
  SharedRegistrations old;
  auto empty = std::make_shared<const RegistrationList>();
  {
    host::LockHoldingGil lock(s.mutex);
    old = std::move(s.observers);
    s.observers = std::move(empty);
  }
  s.ends->fire();
}

// Python methods ----------------------------------------------------------------

Ref py_on_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("on_next", {host::required("value")});
  PyObject* value = nullptr;
  if (!sig.parse(args, nargs, kwnames, value)) return {};
  on_next_impl(state_of(self), value);
  return Ref::none();
}

Ref py_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(
      "subscribe", {host::required("on_next"), host::optional("on_error"),
                    host::optional("on_completed")});
  PyObject *on_next = nullptr, *on_error = nullptr, *on_completed = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next, on_error, on_completed)) return {};
  return subscribe_impl(state_of(self), on_next);
}

Ref py_on_completed(PyObject* self) {
  on_completed_impl(state_of(self));
  return Ref::none();
}

// Copies current under the lock; only behavior_methods expose it.
Ref py_value(PyObject* self) {
  SubjectState& s = state_of(self);
  host::LockHoldingGil lock(s.mutex);
  return s.current;
}

Ref publish_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!host::no_arguments("PublishSubject", args, kwargs)) return {};
  return host::make_boxed<SubjectHandle>(type, std::make_shared<SubjectState>(SubjectKind::publish));
}

Ref behavior_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("BehaviorSubject", {host::required("initial_value")});
  PyObject* initial = nullptr;
  if (!sig.parse_tuple(args, kwargs, initial)) return {};
  auto state = std::make_shared<SubjectState>(SubjectKind::behavior);
  // The initial value becomes current, which every subscriber receives first.
  state->current = Ref::borrow(initial);
  return host::make_boxed<SubjectHandle>(type, std::move(state));
}

Ref replay_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("ReplaySubject", {host::required("buffer_size")});
  PyObject* size_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, size_obj)) return {};
  uint64_t size = 0;
  // buffer_size must convert to an unsigned 64-bit integer; on failure nothing is created.
  if (!host::to_u64(size_obj, "buffer_size", size)) return {};
  auto state = std::make_shared<SubjectState>(SubjectKind::replay);
  state->buffer_size = size;
  return host::make_boxed<SubjectHandle>(type, std::move(state));
}

// Garbage-collector support: a subscriber that holds its subject (a bound
// method of an object that owns the subject) forms a cycle through the
// registration list. Every subject operation runs with the interpreter lock
// held and never releases it while holding the mutex, so the collector (which
// holds the interpreter lock) always finds the mutex free.
int subject_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!host::native<SubjectHandle>(self)) return 0;  // not fully built yet
  SubjectState& s = state_of(self);
  // try_to_lock instead of blocking: if the mutex were held, this returns without visiting rather
  // than deadlocking the collector.
  std::unique_lock<host::Mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  // Visits every Python reference the state owns: observers, the current value and buffered
  // values.
  for (const Registration& r : *s.observers) Py_VISIT(r.observer.get());
  Py_VISIT(s.current.get());
  for (const Ref& v : s.buffer) Py_VISIT(v.get());
  return 0;
}

// Moves every reference out under the lock and lets them drop at return, after unlocking; the end
// signal is left as is.
int subject_clear(PyObject* self) {
  if (!host::native<SubjectHandle>(self)) return 0;
  SubjectState& s = state_of(self);
  SharedRegistrations old;
  Ref current;
  std::deque<Ref> buffer;
  {
    host::LockHoldingGil lock(s.mutex);
    old = std::move(s.observers);
    s.observers = std::make_shared<const RegistrationList>();
    current = std::move(s.current);
    buffer.swap(s.buffer);
  }
  return 0;
}

void subject_dealloc(PyObject* self) {
  // Untracked first, so the collector never traverses an object that is being torn down.
  PyObject_GC_UnTrack(self);
  host::boxed_dealloc<SubjectHandle>(self);
}

// Shared by all three method tables, so the classes differ only in the extra value entry of
// behavior_methods.
#define SUBJECT_COMMON_METHODS                                                                  \
  {"on_next", host::cfunc(host::fastcall<py_on_next>),                        \
   METH_FASTCALL | METH_KEYWORDS,                                                               \
   "on_next($self, value)\n--\n\nDelivers value to every current subscriber."},                 \
      {"subscribe", host::cfunc(host::fastcall<py_subscribe>),                \
       METH_FASTCALL | METH_KEYWORDS,                                                           \
       "subscribe($self, on_next, on_error=None, on_completed=None)\n--\n\n"                    \
       "Registers on_next and returns a Subscription."},                                        \
      {"on_completed", host::cfunc(host::noargs<py_on_completed>),            \
       METH_NOARGS, "on_completed($self)\n--\n\nRemoves every subscriber."},                \
      {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "Subject[T] in annotations."}

PyMethodDef publish_methods[] = {SUBJECT_COMMON_METHODS, {nullptr, nullptr, 0, nullptr}};
PyMethodDef replay_methods[] = {SUBJECT_COMMON_METHODS, {nullptr, nullptr, 0, nullptr}};
PyMethodDef behavior_methods[] = {
    SUBJECT_COMMON_METHODS,
    {"value", host::cfunc(host::noargs<py_value>), METH_NOARGS,
     "value($self)\n--\n\nThe current value."},
    {nullptr, nullptr, 0, nullptr},
};

#undef SUBJECT_COMMON_METHODS

// Each slot table adds traverse and clear, matching the HAVE_GC flag in the specs below, and
// aiter_slot for async iteration.
PyType_Slot publish_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<publish_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(subject_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(subject_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(subject_clear)},
    {Py_tp_methods, publish_methods},
    {Py_am_aiter, reinterpret_cast<void*>(aiter_slot)},
    {Py_tp_doc, const_cast<char*>("PublishSubject()\n--\n\nMulticasts each value to current subscribers.")},
    {0, nullptr},
};
PyType_Slot behavior_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<behavior_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(subject_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(subject_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(subject_clear)},
    {Py_tp_methods, behavior_methods},
    {Py_am_aiter, reinterpret_cast<void*>(aiter_slot)},
    {Py_tp_doc, const_cast<char*>("BehaviorSubject(initial_value)\n--\n\n"
                                  "A subject that hands its latest value to each new subscriber.")},
    {0, nullptr},
};
PyType_Slot replay_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<replay_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(subject_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(subject_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(subject_clear)},
    {Py_tp_methods, replay_methods},
    {Py_am_aiter, reinterpret_cast<void*>(aiter_slot)},
    {Py_tp_doc, const_cast<char*>("ReplaySubject(buffer_size)\n--\n\n"
                                  "A subject that replays its last buffer_size values.")},
    {0, nullptr},
};

PyType_Spec publish_spec = {"tidewire.PublishSubject", sizeof(host::Boxed<SubjectHandle>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, publish_slots};
PyType_Spec behavior_spec = {"tidewire.BehaviorSubject", sizeof(host::Boxed<SubjectHandle>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, behavior_slots};
PyType_Spec replay_spec = {"tidewire.ReplaySubject", sizeof(host::Boxed<SubjectHandle>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, replay_slots};

host::LazyType publish_lazy(&publish_spec);
host::LazyType behavior_lazy(&behavior_spec);
host::LazyType replay_lazy(&replay_spec);

}  // namespace

PyTypeObject* publish_subject_type() { return publish_lazy.get(); }
PyTypeObject* behavior_subject_type() { return behavior_lazy.get(); }
PyTypeObject* replay_subject_type() { return replay_lazy.get(); }

// Same as calling PublishSubject() from Python, but without argument parsing.
Ref new_publish_subject() {
  return host::make_boxed<SubjectHandle>(publish_subject_type(),
                                         std::make_shared<SubjectState>(SubjectKind::publish));
}

void subject_on_next(PyObject* subject, PyObject* value) { on_next_impl(state_of(subject), value); }

Ref subject_subscribe(PyObject* subject, PyObject* observer) {
  return subscribe_impl(state_of(subject), observer);
}

void subject_on_completed(PyObject* subject) { on_completed_impl(state_of(subject)); }

// Fires only the end signal; registrations stay, so plain subscribers keep receiving any later
// values.
void subject_signal_end(PyObject* subject) { state_of(subject).ends->fire(); }

}  // namespace core
