// The Python side of `async for` over a stream, over an AsyncFeed
// (async_feed.hpp):
//   - _StreamNext: the awaitable __anext__ returns (one per iterator, reused
//     for every value, so the per-value path allocates nothing of ours);
//   - _StreamIterator: what __aiter__ and to_async_iterator return;
//   - subscribing a source with a feed behind it, and to_async_iterator.
//
// The feed's Python references are visited by the awaitable alone, so each
// is counted once; the iterator visits the awaitable. A loop that is closed
// with a consumer still parked leaves a cycle (future -> task -> coroutine ->
// awaitable -> feed -> future) that the collector can see and clear.
#include "async_iterator.hpp"

#include <memory>
#include <utility>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/types.hpp"
#include "../../host/unwind.hpp"
#include "async_feed.hpp"
#include "hot_source.hpp"
#include "observable.hpp"

namespace core {
namespace {

using host::Ref;

// _StreamNext ------------------------------------------------------------------

struct NextState {
  std::shared_ptr<AsyncFeed> feed;  // null: the finished awaitable aclose() returns
};

NextState& next_of(PyObject* self) { return host::native<NextState>(self); }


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
