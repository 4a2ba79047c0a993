// The async iterator over a stream, in three parts:
//   - AsyncFeed: the state a source's thread and the loop thread share;
//   - _StreamNext: the awaitable __anext__ returns (one per iterator, reused
//     for every value, so the per-value path allocates nothing of ours);
//   - _StreamIterator: what __aiter__ and to_async_iterator return.
//
// Lock rules: every feed operation runs with the interpreter lock held (a
// source delivers with it, the loop consumes with it). The feed's mutex is
// held only to move values and references in or out: never across a Python
// call, never while a reference is released (a destructor may run Python
// code), so nobody ever waits for it.
//
// Lifetimes and the collector: the feed is shared by the observer the source
// holds (which only appends), the awaitable and the iterator. Its Python
// references (queued values, the source's handle, the parked future, the
// loop and the waker) are visited by the awaitable alone, so each is counted
// once; the iterator visits the awaitable. A loop that is closed with a
// consumer still parked leaves a cycle (future -> task -> coroutine ->
// awaitable -> feed -> future) that the collector can see and clear.
#include "async_iterator.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"
#include "../../host/unwind.hpp"
#include "hot_source.hpp"
#include "observable.hpp"

namespace core {
namespace {

using host::Ref;

// Names of the asyncio methods called per wake-up, made once.
PyObject* name_of(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot;
}
PyObject* set_result_name = nullptr;
PyObject* call_soon_threadsafe_name = nullptr;
PyObject* create_future_name = nullptr;
PyObject* blocking_name = nullptr;

// Resolves the future it is bound to (the PyCFunction's self). Runs on the
// loop's thread, as a callback of call_soon_threadsafe or called directly by
// a producer that is on that thread. A future that is already done (its
// task was cancelled meanwhile) refuses with InvalidStateError, which is
// dropped: this never raises, since the loop would only log it as an error
// in a callback.
PyObject* resolve_future(PyObject* future, PyObject*) {
  PyObject* name = name_of(set_result_name, "set_result");
  Ref set = name ? Ref::steal(PyObject_CallMethodOneArg(future, name, Py_None)) : Ref();
  if (!set) host::drop_failure();
  Py_RETURN_NONE;
}

PyMethodDef resolve_def = {"_resolve", resolve_future, METH_NOARGS, nullptr};

class AsyncFeed final : public HotSubscriptionSink, public std::enable_shared_from_this<AsyncFeed> {
 public:
  enum class Take { value, end, wait, busy };

  explicit AsyncFeed(uint64_t maxsize) : maxsize_(maxsize) {}

  // Producer side: any thread, interpreter lock held.
  void push(PyObject* value);
  void hot_subscription(const SharedEndSignal& ends, DisposeAction dispose) override;
  // The subscribe call returned `handle`: from now on the feed ends once
  // every hot source it reached has ended (at once when it reached none).
  void subscribed(Ref handle);

  // Consumer side: the loop's thread.
  Take take(Ref& value);
  // Parks the consumer on `future`; false when a value or the end arrived
  // while the future was being made (take again).
  bool park(Ref loop, Ref future, Ref waker);
  // The parked consumer is leaving (its task was cancelled or closed).
  void forget_waiter();

  // Disposes what the iteration subscribed and drops queued values; a
  // parked consumer is woken to find the end. Idempotent.
  void close();
  // close(), and drops the parked consumer's references too (collector).
  void clear();

  uint64_t dropped();
  int traverse(visitproc visit, void* arg);

 private:
  struct Wake {
    Ref loop;
    Ref waker;
    unsigned long loop_thread = 0;
  };

  bool ended_locked() const { return closed_ || (subscribed_ && open_hot_ == 0); }
  // Mutex held: whether the parked consumer needs a wake-up now; claims it.
  bool claim_wake_locked(Wake& wake);
  void send_wake(Wake wake);
  void hot_source_ended();

  std::mutex mutex_;
  const uint64_t maxsize_;
  std::deque<Ref> values_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
  bool subscribed_ = false;
  uint64_t open_hot_ = 0;  // hot sources reached and not ended
  Ref handle_;             // what the subscribe call returned
  std::vector<DisposeAction> disposers_;
  std::vector<std::pair<SharedEndSignal, uint64_t>> listening_;
  // The parked consumer: set by park(), taken by its next take().
  Ref loop_, future_, waker_;
  unsigned long loop_thread_ = 0;
  bool wake_sent_ = false;
};

void AsyncFeed::push(PyObject* value) {
  Ref evicted;
  Wake wake;
  bool need_wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_locked()) return;
    if (maxsize_ && values_.size() >= maxsize_) {
      evicted = std::move(values_.front());
      values_.pop_front();
      ++dropped_;
    }
    values_.push_back(Ref::borrow(value));
    need_wake = claim_wake_locked(wake);
  }
  if (need_wake) send_wake(std::move(wake));
}

void AsyncFeed::hot_subscription(const SharedEndSignal& ends, DisposeAction dispose) {
  bool refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused = closed_;
    if (!refused) {
      ++open_hot_;
      if (dispose) disposers_.push_back(std::move(dispose));
    }
  }
  if (refused) {
    if (dispose) dispose();
    return;
  }
  if (!ends) return;  // never ends
  // Listening after counting: a source that ends at once finds the count.
  uint64_t token = ends->listen([weak = weak_from_this()] {
    if (std::shared_ptr<AsyncFeed> feed = weak.lock()) feed->hot_source_ended();
  });
  std::lock_guard<std::mutex> lock(mutex_);
  listening_.emplace_back(ends, token);
}

void AsyncFeed::hot_source_ended() {
  Wake wake;
  bool need_wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_hot_) --open_hot_;
    if (ended_locked()) need_wake = claim_wake_locked(wake);
  }
  if (need_wake) send_wake(std::move(wake));
}

void AsyncFeed::subscribed(Ref handle) {
  bool late;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribed_ = true;
    late = closed_;
    if (!late) std::swap(handle_, handle);
  }
  // Closed while subscribing (a closed loop, say): nothing may keep running.
  if (late && handle) dispose_quietly(handle.get());
}

AsyncFeed::Take AsyncFeed::take(Ref& value) {
  Ref old_loop, old_future, old_waker;  // released after the mutex
  bool finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (future_) {
      // A consumer is parked and nobody woke it: this is a second one.
      if (!wake_sent_ && !closed_) return Take::busy;
      old_loop = std::move(loop_);
      old_future = std::move(future_);
      old_waker = std::move(waker_);
      wake_sent_ = false;
    }
    if (!values_.empty()) {
      value = std::move(values_.front());
      values_.pop_front();
      return Take::value;
    }
    if (!ended_locked()) return Take::wait;
    finished = !closed_;
  }
  // The sources ended and everything was consumed: release their
  // registrations now rather than when the iterator is collected.
  if (finished) close();
  return Take::end;
}

bool AsyncFeed::park(Ref loop, Ref future, Ref waker) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!values_.empty() || ended_locked() || future_) return false;
  loop_thread_ = PyThread_get_thread_ident();
  std::swap(loop_, loop);
  std::swap(future_, future);
  std::swap(waker_, waker);
  wake_sent_ = false;
  return true;
}

void AsyncFeed::forget_waiter() {
  Ref old_loop, old_future, old_waker;
  std::lock_guard<std::mutex> lock(mutex_);
  old_loop = std::move(loop_);
  old_future = std::move(future_);
  old_waker = std::move(waker_);
  wake_sent_ = false;
}

bool AsyncFeed::claim_wake_locked(Wake& wake) {
  if (!future_ || wake_sent_) return false;
  wake_sent_ = true;
  wake.loop = loop_;
  wake.waker = waker_;
  wake.loop_thread = loop_thread_;
  return true;
}

void AsyncFeed::send_wake(Wake wake) {
  if (PyThread_get_thread_ident() == wake.loop_thread) {
    // Delivered on the loop's own thread (a task feeding a subject): resolve
    // the future here, without a round trip through the loop's self-pipe.
    Ref ignored = Ref::steal(resolve_future(PyCFunction_GET_SELF(wake.waker.get()), nullptr));
    return;
  }
  PyObject* name = name_of(call_soon_threadsafe_name, "call_soon_threadsafe");
  if (!name) {
    host::drop_failure();
    return;
  }
  Ref scheduled = Ref::steal(PyObject_CallMethodOneArg(wake.loop.get(), name, wake.waker.get()));
  if (scheduled) return;
  host::drop_failure();
  // A closed loop refuses callbacks, and nothing will ever consume from this
  // feed again: stop collecting and release the source, quietly (a source's
  // thread has nobody to report to).
  Ref closed = Ref::steal(PyObject_CallMethod(wake.loop.get(), "is_closed", nullptr));
  if (!closed) host::drop_failure();
  if (closed && closed.get() == Py_True) {
    close();
    return;
  }
  // Some other failure: let the next value try again.
  std::lock_guard<std::mutex> lock(mutex_);
  if (future_.get() == PyCFunction_GET_SELF(wake.waker.get())) wake_sent_ = false;
}

void AsyncFeed::close() {
  std::deque<Ref> values;
  std::vector<DisposeAction> disposers;
  std::vector<std::pair<SharedEndSignal, uint64_t>> listening;
  Ref handle;
  Wake wake;
  bool need_wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    values.swap(values_);
    disposers.swap(disposers_);
    listening.swap(listening_);
    handle = std::move(handle_);
    need_wake = claim_wake_locked(wake);
  }
  // Called from finalizers and failure paths too: keep a pending exception.
  Ref pending = host::fetch_exception();
  for (auto& [ends, token] : listening) ends->forget(token);
  for (DisposeAction& dispose : disposers) dispose();
  if (handle) dispose_quietly(handle.get());
  if (need_wake) send_wake(std::move(wake));
  host::restore_exception(std::move(pending));
}

void AsyncFeed::clear() {
  close();
  forget_waiter();
}

uint64_t AsyncFeed::dropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

int AsyncFeed::traverse(visitproc visit, void* arg) {
  // Every holder of the mutex holds the interpreter lock and never gives it
  // up while holding the mutex, so the collector (which holds the
  // interpreter lock) always finds it free.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  for (const Ref& v : values_) Py_VISIT(v.get());
  Py_VISIT(handle_.get());
  Py_VISIT(loop_.get());
  Py_VISIT(future_.get());
  Py_VISIT(waker_.get());
  return 0;
}

// _StreamNext ------------------------------------------------------------------

struct NextState {
  std::shared_ptr<AsyncFeed> feed;  // null: the finished awaitable aclose() returns
};

NextState& next_of(PyObject* self) { return host::native<NextState>(self); }

// The future the consumer parks on, made on the running loop, with what a
// task needs to wait for it (the flag that Future.__await__ itself sets).
bool make_wait(Ref& loop, Ref& future, Ref& waker) {
  // asyncio.get_running_loop, looked up once: the consumer parks once per
  // wake-up, and importing by name each time would cost more than the rest.
  static PyObject* get_running_loop = nullptr;
  if (!get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    if (!get_running_loop) return false;
  }
  loop = Ref::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return false;
  PyObject* create = name_of(create_future_name, "create_future");
  PyObject* blocking = name_of(blocking_name, "_asyncio_future_blocking");
  if (!create || !blocking) return false;
  future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), create));
  if (!future) return false;
  if (PyObject_SetAttr(future.get(), blocking, Py_True) < 0) return false;
  waker = Ref::steal(PyCFunction_New(&resolve_def, future.get()));
  return static_cast<bool>(waker);
}

PySendResult next_send_impl(PyObject* self, PyObject** result) {
  *result = nullptr;
  AsyncFeed* feed = next_of(self).feed.get();
  if (!feed) {
    *result = Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  for (;;) {
    Ref value;
    switch (feed->take(value)) {
      case AsyncFeed::Take::value:
        *result = value.release();
        return PYGEN_RETURN;
      case AsyncFeed::Take::end:
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
      case AsyncFeed::Take::busy:
        PyErr_SetString(PyExc_RuntimeError,
                        "another task is already waiting for this iterator's next value");
        return PYGEN_ERROR;
      case AsyncFeed::Take::wait:
        break;
    }
    Ref loop, future, waker;
    if (!make_wait(loop, future, waker)) {
      host::ensure_error_set();
      return PYGEN_ERROR;
    }
    Ref yielded = future;
    if (feed->park(std::move(loop), std::move(future), std::move(waker))) {
      *result = yielded.release();
      return PYGEN_NEXT;
    }
  }
}

PySendResult next_am_send(PyObject* self, PyObject*, PyObject** result) {
  PySendResult status = PYGEN_ERROR;
  int ok = host::guarded([&] {
    status = next_send_impl(self, result);
    return 0;
  });
  if (ok < 0) {
    *result = nullptr;
    return PYGEN_ERROR;
  }
  return status;
}

// The generator protocol's form of the same step: the interpreter uses it
// where it does not use am_send (3.12 and later drive an awaitable with
// tp_iternext), so a value leaves as StopIteration(value).
PyObject* next_iternext(PyObject* self) {
  PyObject* result = nullptr;
  switch (next_am_send(self, Py_None, &result)) {
    case PYGEN_NEXT:
      return result;
    case PYGEN_RETURN: {
      Ref value = Ref::steal(result);
      if (value.get() == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
      }
      // An explicit instance: a tuple given to PyErr_SetObject would become
      // the exception's arguments instead of its value.
      Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
      if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
      return nullptr;
    }
    default:
      return nullptr;
  }
}

Ref next_send(PyObject* self, PyObject*) {
  PyObject* result = nullptr;
  switch (next_am_send(self, Py_None, &result)) {
    case PYGEN_NEXT:
      return Ref::steal(result);
    case PYGEN_RETURN: {
      Ref value = Ref::steal(result);
      Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
      if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
      return {};
    }
    default:
      return {};
  }
}

// The consuming task was cancelled (or something else was thrown into it)
// while it waited here: the iteration is over, as an async generator's
// would be, and the source is released at once.
Ref next_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    return host::raise_format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
  }
  if (AsyncFeed* feed = next_of(self).feed.get()) {
    feed->forget_waiter();
    feed->close();
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : nullptr;
  PyObject* tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    return host::raise(PyExc_TypeError, "throw() third argument must be a traceback object");
  }
  if (PyExceptionInstance_Check(typ)) {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(typ))), Py_NewRef(typ),
                  Py_XNewRef(tb));
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_Restore(Py_NewRef(typ), Py_XNewRef(val), Py_XNewRef(tb));
  } else {
    return host::raise_format(PyExc_TypeError,
                              "exceptions must be classes or instances deriving from "
                              "BaseException, not %s",
                              Py_TYPE(typ)->tp_name);
  }
  return {};
}

Ref next_close(PyObject* self) {
  if (AsyncFeed* feed = next_of(self).feed.get()) {
    feed->forget_waiter();
    feed->close();
  }
  return Ref::none();
}

PyObject* return_self(PyObject* self) { return Py_NewRef(self); }

int next_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (AsyncFeed* feed = next_of(self).feed.get()) return feed->traverse(visit, arg);
  return 0;
}

int next_clear(PyObject* self) {
  if (AsyncFeed* feed = next_of(self).feed.get()) feed->clear();
  return 0;
}

void next_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  host::boxed_dealloc<NextState>(self);
}

PyMethodDef next_methods[] = {
    {"send", host::cfunc(host::onearg<next_send>), METH_O,
     "send($self, value)\n--\n\nResumes the wait for the next value."},
    {"throw", host::cfunc(+[](PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
       return host::guarded([&] { return next_throw(self, args, nargs); }).release();
     }),
     METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nEnds the iteration and raises the "
     "exception in the waiting task."},
    {"close", host::cfunc(host::noargs<next_close>), METH_NOARGS,
     "close($self)\n--\n\nEnds the iteration."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot next_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(next_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(next_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(next_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(next_iternext)},
    {Py_am_await, reinterpret_cast<void*>(return_self)},
    {Py_am_send, reinterpret_cast<void*>(next_am_send)},
    {Py_tp_methods, next_methods},
    {Py_tp_doc, const_cast<char*>("Awaitable of a stream iterator's next value.")},
    {0, nullptr},
};

PyType_Spec next_spec = {"tidewire._StreamNext", sizeof(host::Boxed<NextState>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, next_slots};
host::LazyType next_lazy(&next_spec);

// _StreamIterator --------------------------------------------------------------

struct IteratorState {
  std::shared_ptr<AsyncFeed> feed;
  Ref next;  // the _StreamNext every __anext__ returns
};

IteratorState& iterator_of(PyObject* self) { return host::native<IteratorState>(self); }

PyObject* iterator_anext(PyObject* self) {
  PyObject* next = iterator_of(self).next.get();
  if (!next) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  return Py_NewRef(next);
}

Ref iterator_aclose(PyObject* self) {
  IteratorState& s = iterator_of(self);
  if (s.feed) s.feed->close();
  return host::make_boxed<NextState>(next_lazy.get(), NextState{nullptr});
}

Ref iterator_dropped(PyObject* self) {
  IteratorState& s = iterator_of(self);
  return host::from_u64(s.feed ? s.feed->dropped() : 0);
}

// A `break`, or an exception leaving the loop body, drops the loop's last
// reference to its iterator: the subscription goes at once, right here.
void iterator_finalize(PyObject* self) {
  IteratorState& s = iterator_of(self);
  if (s.feed) s.feed->close();
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(iterator_of(self).next.get());
  return 0;
}

int iterator_clear(PyObject* self) {
  IteratorState& s = iterator_of(self);
  if (s.feed) s.feed->clear();
  Ref next = std::move(s.next);
  return 0;
}

void iterator_dealloc(PyObject* self) {
  // The finalizer runs while the object is still tracked, as a generator's does.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  host::boxed_dealloc<IteratorState>(self);
}

PyMethodDef iterator_methods[] = {
    {"aclose", host::cfunc(host::noargs<iterator_aclose>), METH_NOARGS,
     "aclose($self)\n--\n\nEnds the iteration and disposes its subscription; returns an "
     "awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef iterator_getset[] = {
    {"dropped", host::getter<iterator_dropped>, nullptr,
     "Values dropped because maxsize values were already waiting.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(iterator_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_am_aiter, reinterpret_cast<void*>(return_self)},
    {Py_am_anext, reinterpret_cast<void*>(iterator_anext)},
    {Py_tp_methods, iterator_methods},
    {Py_tp_getset, iterator_getset},
    {Py_tp_doc, const_cast<char*>("Asynchronous iterator over the values a stream delivers.")},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"tidewire._StreamIterator", sizeof(host::Boxed<IteratorState>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iterator_slots};
host::LazyType iterator_lazy(&iterator_spec);

// Subscribing ------------------------------------------------------------------

Ref subscribe_source(PyObject* source, PyObject* observer) {
  if (as_observable(source)) {
    // Replaying Observables keep no subscribe function of their own.
    Ref handle = subscribe_observable(source, observer);
    if (!handle) host::ensure_error_set();
    return handle;
  }
  static PyObject* subscribe_name = PyUnicode_InternFromString("subscribe");
  if (!subscribe_name) return {};
  Ref method = Ref::steal(PyObject_GetAttr(source, subscribe_name));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    // The clipboard dispatcher offers its stream as its `subject`.
    Ref subject = Ref::steal(PyObject_GetAttrString(source, "subject"));
    if (subject) method = Ref::steal(PyObject_GetAttr(subject.get(), subscribe_name));
    if (!method) {
      if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
      PyErr_Clear();
      return host::raise_format(PyExc_TypeError,
                                "'%s' object has no subscribe method to iterate over",
                                Py_TYPE(source)->tp_name);
    }
  }
  return Ref::steal(PyObject_CallOneArg(method.get(), observer));
}

Ref py_to_async_iterator(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("to_async_iterator",
                                   {host::required("source"), host::keyword_only("maxsize")});
  PyObject *source = nullptr, *maxsize_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, source, maxsize_obj)) return {};
  uint64_t maxsize = 0;
  if (maxsize_obj && !host::to_u64(maxsize_obj, "maxsize", maxsize)) return {};
  return open_async_iterator(source, maxsize);
}

PyMethodDef to_async_iterator_def = {
    "to_async_iterator", host::cfunc(host::fastcall<py_to_async_iterator>),
    METH_FASTCALL | METH_KEYWORDS,
    "to_async_iterator(source, *, maxsize=0)\n--\n\n"
    "Subscribes to source and returns an asynchronous iterator over the values it delivers, "
    "from any thread. With maxsize > 0 at most maxsize values wait and the oldest are dropped "
    "first (counted in the iterator's dropped attribute)."};

}  // namespace

Ref open_async_iterator(PyObject* source, uint64_t maxsize) {
  PyTypeObject* next_type = next_lazy.get();
  PyTypeObject* iterator_type = iterator_lazy.get();
  if (!next_type || !iterator_type) return {};
  auto feed = std::make_shared<AsyncFeed>(maxsize);
  Ref next = host::make_boxed<NextState>(next_type, NextState{feed});
  if (!next) return {};
  Ref iterator = host::make_boxed<IteratorState>(iterator_type, IteratorState{feed, next});
  if (!iterator) return {};
  // The feed is captured, not held: only the awaitable reports it to the
  // collector, so it is counted once.
  Ref observer = make_vantor_observer(DeliverFn([feed](PyObject* value) {
    try {
      feed->push(value);
      return true;
    } catch (...) {
      host::continue_forced_unwind();
      host::set_error_from_current_exception();  // the source discards it
      return false;
    }
  }));
  if (!observer) return {};
  Ref handle;
  {
    HotSubscriptionScope scope(feed.get());
    handle = subscribe_source(source, observer.get());
  }
  if (!handle) {
    feed->close();  // keeps the pending exception
    return {};
  }
  feed->subscribed(std::move(handle));
  return iterator;
}

PyObject* aiter_slot(PyObject* self) {
  return host::guarded([&] { return open_async_iterator(self, 0); }).release();
}

bool add_async_iteration_to_module(PyObject* module) {
  return host::add_function(module, &to_async_iterator_def);
}

}  // namespace core
