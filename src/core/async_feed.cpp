#include "async_feed.hpp"

#include "../../host/errors.hpp"
#include "../../host/quiet_call.hpp"

namespace core {

using host::Ref;

namespace {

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

}  // namespace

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

}  // namespace core
