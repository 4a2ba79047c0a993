// PyPublishSubject, PyBehaviorSubject and PyReplaySubject: hot entry points
// that hand each value to every current subscriber, on the calling thread.
//
// The subject's mutex is held only to read or swap the fields below, never
// while a subscriber runs and never while a Python reference is released (a
// finalizer could re-enter the subject). So a subscriber may subscribe to,
// push into or dispose on the same subject from inside its call.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "../host/args.hpp"
#include "../host/gil.hpp"
#include "../host/convert.hpp"
#include "../host/types.hpp"
#include "stream.hpp"

namespace brooklet {
namespace {

using host::Ref;

// One subscribe call. Its identity is the object itself, so disposing removes
// exactly this registration whatever was disposed before it, even when the
// same callable is subscribed twice.
struct Registration {
  explicit Registration(PyObject* callable) : callable(Ref::borrow(callable)) {}
  Ref callable;
  // Cleared by dispose: an on_next already walking its copy of the list skips
  // the registration from then on.
  std::atomic<bool> live{true};
};
using RegistrationPtr = std::shared_ptr<Registration>;
using RegistrationList = std::vector<RegistrationPtr>;

enum class Kind { publish, behavior, replay };

struct SubjectState {
  explicit SubjectState(Kind k) : kind(k) {}
  const Kind kind;
  host::Mutex mutex;
  // Copy-on-write, so on_next takes its copy without copying the list.
  std::shared_ptr<const RegistrationList> subscribers =
      std::make_shared<const RegistrationList>();
  Ref current;             // PyBehaviorSubject
  std::deque<Ref> buffer;  // PyReplaySubject, oldest first
  uint64_t capacity = 0;   // PyReplaySubject
};

// Subscriptions hold the state weakly: a subscription that outlives its
// subject keeps none of the subject's subscribers alive.
using SubjectHandle = std::shared_ptr<SubjectState>;

SubjectState& state_of(PyObject* self) { return *host::native<SubjectHandle>(self); }

// Calls `callable` with `value`, dropping its exception; false (error set)
// when the exception must stop the caller (see drop_unless_stop_request).
bool call_subscriber(PyObject* callable, PyObject* value) {
  PyObject* result =
      host::park_if_shut_out([&] { return PyObject_CallOneArg(callable, value); });
  if (result) {
    Py_DECREF(result);
    return true;
  }
  return drop_unless_stop_request();
}

void remember(SubjectState& s, PyObject* value) {
  Ref replaced, evicted;  // released after unlocking
  host::LockHoldingGil lock(s.mutex);
  if (s.kind == Kind::behavior) {
    replaced = std::exchange(s.current, Ref::borrow(value));
  } else {
    s.buffer.push_back(Ref::borrow(value));
    if (s.buffer.size() > s.capacity) {
      evicted = std::move(s.buffer.front());
      s.buffer.pop_front();
    }
  }
}

bool on_next_impl(SubjectState& s, PyObject* value) {
  if (s.kind != Kind::publish) remember(s, value);
  std::shared_ptr<const RegistrationList> snapshot;
  {
    host::LockHoldingGil lock(s.mutex);
    snapshot = s.subscribers;
  }
  for (const RegistrationPtr& r : *snapshot) {
    if (!r->live.load(std::memory_order_acquire)) continue;
    if (!call_subscriber(r->callable.get(), value)) return false;
  }
  return true;
}

void remove_registration(SubjectState& s, const RegistrationPtr& gone) {
  std::shared_ptr<const RegistrationList> old;  // released after unlocking
  auto kept = std::make_shared<RegistrationList>();
  host::LockHoldingGil lock(s.mutex);
  kept->reserve(s.subscribers->size());
  for (const RegistrationPtr& r : *s.subscribers) {
    if (r != gone) kept->push_back(r);
  }
  old = std::exchange(s.subscribers, std::move(kept));
}

Ref subscribe_impl(const SubjectHandle& handle, PyObject* callable) {
  SubjectState& s = *handle;
  if (s.kind == Kind::behavior) {
    Ref current;
    {
      host::LockHoldingGil lock(s.mutex);
      current = s.current;
    }
    if (!call_subscriber(callable, current.get())) return {};
  } else if (s.kind == Kind::replay) {
    std::vector<Ref> replay;
    {
      host::LockHoldingGil lock(s.mutex);
      replay.assign(s.buffer.begin(), s.buffer.end());
    }
    for (const Ref& value : replay) {
      if (!call_subscriber(callable, value.get())) return {};
    }
  }
  auto registration = std::make_shared<Registration>(callable);
  {
    std::shared_ptr<const RegistrationList> old;
    auto grown = std::make_shared<RegistrationList>();
    host::LockHoldingGil lock(s.mutex);
    grown->reserve(s.subscribers->size() + 1);
    *grown = *s.subscribers;
    grown->push_back(registration);
    old = std::exchange(s.subscribers, std::move(grown));
  }
  std::weak_ptr<SubjectState> weak_subject = handle;
  std::weak_ptr<Registration> weak_registration = registration;
  return make_subscription(std::make_shared<SubscriptionRecord>([weak_subject, weak_registration] {
    RegistrationPtr r = weak_registration.lock();
    if (!r) return;
    r->live.store(false, std::memory_order_release);
    if (SubjectHandle subject = weak_subject.lock()) remove_registration(*subject, r);
  }));
}

// Python methods -----------------------------------------------------------------

Ref py_on_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("on_next", {host::required("value")});
  PyObject* value = nullptr;
  if (!sig.parse(args, nargs, kwnames, value)) return {};
  if (!on_next_impl(state_of(self), value)) return {};
  return Ref::none();
}

Ref py_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("on_next")});
  PyObject* on_next = nullptr;
  if (!sig.parse(args, nargs, kwnames, on_next)) return {};
  return subscribe_impl(host::native<SubjectHandle>(self), on_next);
}

Ref publish_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!host::no_arguments("PyPublishSubject", args, kwargs)) return {};
  return host::make_boxed<SubjectHandle>(type, std::make_shared<SubjectState>(Kind::publish));
}

Ref behavior_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("PyBehaviorSubject", {host::required("initial_value")});
  PyObject* initial = nullptr;
  if (!sig.parse_tuple(args, kwargs, initial)) return {};
  auto state = std::make_shared<SubjectState>(Kind::behavior);
  state->current = Ref::borrow(initial);
  return host::make_boxed<SubjectHandle>(type, std::move(state));
}

Ref replay_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("PyReplaySubject", {host::required("capacity")});
  PyObject* capacity_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, capacity_obj)) return {};
  uint64_t capacity = 0;
  if (!host::to_u64(capacity_obj, "capacity", capacity)) return {};
  auto state = std::make_shared<SubjectState>(Kind::replay);
  state->capacity = capacity;
  return host::make_boxed<SubjectHandle>(type, std::move(state));
}

// Cycle collection: a subscriber is often a bound method of an object that
// itself holds the subject. The references reported are the ones the state
// owns; no Python allocation ever happens while the mutex is held, so the
// collector never runs while a field is half-updated.
int subject_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const SubjectState& s = state_of(self);
  for (const RegistrationPtr& r : *s.subscribers) Py_VISIT(r->callable.get());
  Py_VISIT(s.current.get());
  for (const Ref& value : s.buffer) Py_VISIT(value.get());
  return 0;
}

int subject_clear(PyObject* self) {
  SubjectState& s = state_of(self);
  // A cleared PyBehaviorSubject still has a current value to hand out.
  Ref current = s.kind == Kind::behavior ? Ref::none() : Ref();
  std::shared_ptr<const RegistrationList> subscribers = std::make_shared<const RegistrationList>();
  std::deque<Ref> buffer;
  {
    host::LockHoldingGil lock(s.mutex);
    std::swap(current, s.current);
    std::swap(subscribers, s.subscribers);
    std::swap(buffer, s.buffer);
  }
  return 0;  // the old contents are released here, unlocked
}

void subject_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  host::native<SubjectHandle>(self).~SubjectHandle();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef subject_methods[] = {
    {"on_next", host::cfunc(host::fastcall<py_on_next>), METH_FASTCALL | METH_KEYWORDS,
     "on_next($self, value)\n--\n\nHands value to every current subscriber."},
    {"subscribe", host::cfunc(host::fastcall<py_subscribe>), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, on_next)\n--\n\nRegisters on_next and returns a PySubscription."},
    {nullptr, nullptr, 0, nullptr},
};

#define SUBJECT_TYPE(ident, new_fn, doc)                                                      \
  PyType_Slot ident##_slots[] = {                                                             \
      {Py_tp_new, reinterpret_cast<void*>(host::newfunc<new_fn>)},                            \
      {Py_tp_dealloc, reinterpret_cast<void*>(subject_dealloc)},                              \
      {Py_tp_traverse, reinterpret_cast<void*>(subject_traverse)},                            \
      {Py_tp_clear, reinterpret_cast<void*>(subject_clear)},                                  \
      {Py_tp_methods, subject_methods},                                                       \
      {Py_tp_doc, const_cast<char*>(doc)},                                                    \
      {0, nullptr},                                                                           \
  };                                                                                          \
  PyType_Spec ident##_spec = {"brooklet." #ident, sizeof(host::Boxed<SubjectHandle>), 0,      \
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, ident##_slots};        \
  host::LazyType ident##_lazy(&ident##_spec);

SUBJECT_TYPE(PyPublishSubject, publish_new,
             "PyPublishSubject()\n--\n\nHands each value to the current subscribers.")
SUBJECT_TYPE(PyBehaviorSubject, behavior_new,
             "PyBehaviorSubject(initial_value)\n--\n\n"
             "A subject that hands its latest value to each new subscriber.")
SUBJECT_TYPE(PyReplaySubject, replay_new,
             "PyReplaySubject(capacity)\n--\n\n"
             "A subject that replays its last capacity values to each new subscriber.")
#undef SUBJECT_TYPE

}  // namespace

PyTypeObject* publish_subject_type() { return PyPublishSubject_lazy.get(); }
PyTypeObject* behavior_subject_type() { return PyBehaviorSubject_lazy.get(); }
PyTypeObject* replay_subject_type() { return PyReplaySubject_lazy.get(); }

}  // namespace brooklet
