// `async for` over streams: the iterator behind every class's __aiter__ and
// behind to_async_iterator().
//
// Sources deliver on their own threads with the interpreter lock held; an
// event loop consumes on its thread. The iterator's feed sits between them:
// a mutex-guarded queue of values the producer appends to and the consumer
// drains without ever waking anyone. A producer wakes the loop only when the
// consumer is parked on a future, with one call_soon_threadsafe per wake-up,
// and the loop thread resolves that future itself. Neither side ever waits
// for the other.
#pragma once

#include <Python.h>

#include <cstdint>

#include "../../host/ref.hpp"

namespace core {

// Subscribes to `source` (an Observable, anything with a subscribe method,
// or an object whose `subject` attribute has one) and returns the async
// iterator over what it delivers; null with the Python error set. At most
// `maxsize` values wait (0: no limit); the oldest are dropped first.
host::Ref open_async_iterator(PyObject* source, uint64_t maxsize);

// The am_aiter slot of every class that supports `async for`.
PyObject* aiter_slot(PyObject* self);

// Adds to_async_iterator to the main module (appended to __all__).
bool add_async_iteration_to_module(PyObject* module);

}  // namespace core
