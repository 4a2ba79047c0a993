// Pieces shared by the operator families: the chain every operator builds,
// the handle that stops its upstream, forwarding observers, strict truth,
// and the gate that serialises state held across Python calls.
//
// Everything here runs with the interpreter lock held unless a comment says
// otherwise.
#pragma once

#include <Python.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/ref.hpp"
#include "../../host/types.hpp"
#include "observable.hpp"

namespace core::ops {

// Operators are methods of Observable, so `self` is always one.
inline const ObservableState& upstream_of(PyObject* self) {
  return host::native<ObservableState>(self);
}

// Subscribes `observer` to an upstream Observable (an operator keeps the
// Python object, which the collector can see) by a direct native call.
// Null with the error set when the upstream could not subscribe at all.
//
// A chain subscribes (and later delivers) natively one level per operator,
// so its depth counts against the interpreter's recursion limit: a chain too
// deep for it raises RecursionError instead of overflowing the C stack.
//
// From 3.12 on, Py_EnterRecursiveCall counts against a fixed C limit of
// thousands of levels, not sys.getrecursionlimit(), and a chain level takes
// more stack than an interpreter call (far more in a sanitizer build), so the
// chain's own depth on this thread is held to the Python limit as well.
inline thread_local int t_subscribe_depth = 0;

inline host::Ref subscribe_upstream(PyObject* upstream, PyObject* observer) {
  if (t_subscribe_depth >= Py_GetRecursionLimit()) {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while subscribing to an Observable");
    return {};
  }
  if (Py_EnterRecursiveCall(" while subscribing to an Observable")) return {};
  struct Depth {
    Depth() { ++t_subscribe_depth; }
    ~Depth() {
      --t_subscribe_depth;
      Py_LeaveRecursiveCall();
    }
  } depth;
  host::Ref handle = subscribe_observable(upstream, observer);
  if (!handle) host::ensure_error_set();
  return handle;
}

// Calls `other.subscribe(observer)`; our own Observables are subscribed
// natively. Null with the error set when the call raised.
host::Ref subscribe_other(PyObject* other, PyObject* observer);

// The handle returned by an operator's subscription: a new, live
// Subscription whose dispose() disposes the upstream handle(s), so a chain
// on a hot source can be stopped from its end. `disposed` lets the operator
// share the handle's flag with observers that must stop with it.
host::Ref chain_handle(host::Ref upstream, host::Ref other = {}, DisposedFlag disposed = nullptr);

// An observer that passes every value to `downstream` and ignores its
// failures; once `stop` is set (when given) it passes nothing.
host::Ref make_forwarder(host::Ref downstream, DisposedFlag stop = nullptr);

// What one subscription of an operator puts into its chain: the deliver
// function of the observer that goes upstream (empty when it could not be
// built, error set); `finish`, run once the upstream subscribe call has
// returned (a synchronous source has then delivered everything; false means
// it failed, error set); and the flag the chain's handle sets when disposed,
// for observers beside the chain that must fall silent with it.
struct NothingToFinish {
  bool operator()() const { return true; }
};

template <class Finish = NothingToFinish>
struct Link {
  DeliverFn deliver;
  Finish finish{};
  DisposedFlag disposed = nullptr;
};

inline Link<> as_link(DeliverFn deliver) { return {std::move(deliver)}; }
template <class Finish>
Link<Finish> as_link(Link<Finish> link) {
  return link;
}

// The chain every operator builds: an Observable whose subscription asks
// `make(downstream, held&...)` for the link (a DeliverFn, or a Link when it
// needs more), subscribes a VantorObserver around it upstream by a direct
// native call, and hands back a handle that disposes the upstream
// subscription. The operator's arguments are `held` by the Observable's
// closure (see Closure), and `make` passes them on to the deliver function it
// builds, so each owner reports its own.
//
// Only subscribing runs through here: each value goes straight from the
// upstream to the deliver function `make` built.
template <class MakeLink, class... Held>
host::Ref chain(PyObject* self, MakeLink make, Held... held) {
  return make_observable(SubscribeFn(
      [make = std::move(make)](host::Ref& upstream, Held&... held,
                               PyObject* downstream) -> host::Ref {
        auto link = as_link(make(host::Ref::borrow(downstream), held...));
        if (!link.deliver) return {};
        host::Ref observer = make_vantor_observer(std::move(link.deliver));
        if (!observer) return {};
        host::Ref handle = subscribe_upstream(upstream.get(), observer.get());
        if (!handle) return {};
        if (!link.finish()) return {};
        return chain_handle(std::move(handle), {}, std::move(link.disposed));
      },
      host::Ref::borrow(self), std::move(held)...));
}

// Calls a Python callback with one or two arguments, straight through the
// callable's vectorcall slot when it has one. This is the per-value hot path:
// the slot is read here rather than through the interpreter's exported
// lookup, and the interpreter's result check (a guard against broken native
// callables) is left out because every caller handles a null result anyway.
inline vectorcallfunc vectorcall_of(PyObject* fn) {
  PyTypeObject* type = Py_TYPE(fn);
  if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
  vectorcallfunc slot;
  std::memcpy(&slot, reinterpret_cast<char*>(fn) + type->tp_vectorcall_offset, sizeof slot);
  return slot;
}

inline host::Ref call_n(PyObject* fn, PyObject** args, size_t nargs) {
  const size_t flags = nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
  return host::park_if_shut_out([&] {
    if (vectorcallfunc vc = vectorcall_of(fn)) return host::Ref::steal(vc(fn, args, flags, nullptr));
    return host::Ref::steal(PyObject_Vectorcall(fn, args, flags, nullptr));
  });
}

inline host::Ref call1(PyObject* fn, PyObject* arg) {
  PyObject* args[2] = {nullptr, arg};
  return call_n(fn, args + 1, 1);
}

inline host::Ref call2(PyObject* fn, PyObject* a, PyObject* b) {
  PyObject* args[3] = {nullptr, a, b};
  return call_n(fn, args + 1, 2);
}

// Only True, or a true NumPy boolean, counts: a truthy 1 or a non-empty list
// does not pass a predicate.
bool strictly_true_slow(PyObject* obj);
inline bool strictly_true(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  return strictly_true_slow(obj);
}

// take(1), known-values path included; first() shares it.
host::Ref take_first(PyObject* self);

// Drops a pending Python error when a value is dropped on purpose, so a
// delivery that succeeds never returns with an exception set.
inline bool drop_value() {
  host::drop_failure();
  return true;
}

// A lock for operator state that stays held across Python calls (a scanner,
// an __add__, a downstream observer).
//
// Python code may release the interpreter lock at any moment, so the holder
// can be parked waiting for it; a second thread that then waited for the
// gate while keeping the interpreter lock would never wake. The gate is
// therefore only ever taken with the interpreter lock held, and a thread that
// finds it busy waits with the interpreter lock released. Because taking it
// needs the interpreter lock, its fields are guarded by that lock; only the
// wake-up counter has a mutex of its own, held for a few instructions.
//
// A thread that already holds the gate (a callback that feeds the chain it
// runs in) is told so instead of blocking on itself: see Serialized.
class CallGate {
 public:
  // True: the caller now holds the gate and must call leave(). False: the
  // calling thread holds it already.
  bool enter() {
    const std::thread::id me = std::this_thread::get_id();
    for (;;) {
      if (holder_ == std::thread::id()) {
        holder_ = me;
        return true;
      }
      if (holder_ == me) return false;
      wait_for_release();
    }
  }

  // No thread holds the gate. With the interpreter lock held, that stays so
  // until the caller runs Python code.
  bool idle() const { return holder_ == std::thread::id(); }

  void leave() noexcept {
    holder_ = std::thread::id();
    if (waiters_ > 0) {
      {
        host::LockHoldingGil lock(wake_mutex_);
        ++releases_;
      }
      wake_.notify_all();
    }
  }

 private:
  void wait_for_release() {
    uint64_t seen;
    {
      host::LockHoldingGil lock(wake_mutex_);
      seen = releases_;
    }
    ++waiters_;
    PyThreadState* saved = PyEval_SaveThread();
    {
      std::unique_lock<host::Mutex> lock(wake_mutex_);
      wake_.wait(lock, [&] { return releases_ != seen; });
    }
    host::restore_thread(saved);
    --waiters_;
  }

  std::thread::id holder_;  // guarded by the interpreter lock
  int waiters_ = 0;         // guarded by the interpreter lock
  host::Mutex wake_mutex_;
  host::CondVar wake_;
  uint64_t releases_ = 0;  // guarded by wake_mutex_
};

// Runs work items one at a time under a CallGate.
//
// An item that arrives on the thread already running one (a callback feeding
// the chain it runs in) cannot wait for the gate. Where it arrived decides
// what happens to it:
// - inside a span marked with `updating` (the user's scanner or reducer,
//   anything that may run Python code while the state is half-changed) it is
//   queued, and run by that thread as soon as the state is whole again;
// - anywhere else (the downstream call, which runs after the state has been
//   updated) it runs at once, nested, so a value pushed back into a subject
//   has passed through the chain before that on_next returns, just as it
//   would without the gate.
// Nothing deadlocks, no item is lost, items run in arrival order, and no item
// sees the state half-updated by another.
template <class Item>
class Serialized {
 public:
  template <class Process>
  void run(Item item, Process&& process) {
    if (!gate_.enter()) {
      pending_.push_back(std::move(item));
      // Queued items arrived earlier than this one: they go first.
      if (!updating_) drain(process);
      return;
    }
    struct Leave {
      CallGate& gate;
      ~Leave() { gate.leave(); }
    } leave{gate_};
    process(item);
    drain(process);
  }

  // Runs `f` as a span in which the state is half-updated: an item that
  // arrives on this thread meanwhile is queued rather than run nested.
  template <class F>
  decltype(auto) updating(F&& f) {
    struct Restore {
      bool& flag;
      bool saved;
      ~Restore() { flag = saved; }
    } restore{updating_, std::exchange(updating_, true)};
    return f();
  }

  // True when no item is running or queued: a step that calls no Python code
  // may then run directly, without taking the gate.
  bool idle() const { return gate_.idle(); }

 private:
  template <class Process>
  void drain(Process& process) {
    while (!pending_.empty()) {
      // Popped before it runs and destroyed inside the loop: a reference it
      // drops may run Python code that delivers one more item.
      Item next = std::move(pending_.front());
      pending_.pop_front();
      process(next);
    }
  }

  CallGate gate_;
  std::deque<Item> pending_;  // guarded by the interpreter lock
  bool updating_ = false;     // guarded by the interpreter lock; set by the holder only
};

}  // namespace core::ops
