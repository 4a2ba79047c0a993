// Scheduler classes. In this library they are clocks: each reports the wall
// time; none starts a thread or runs work.
#include <cstdint>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "../platform/clock.hpp"
#include "schedulers.hpp"

namespace core {
namespace {

using host::Ref;

// Payload for the three plain clock classes: they keep no data, so each instance boxes an empty
// struct.
struct NoState {};
struct ThreadPoolState {
  // Stored exactly as converted from the constructor argument; the only reader is get_num_threads,
  // and nothing here starts threads from it.
  uint64_t num_threads;
};

// The argument is self and is ignored. The result is seconds since the epoch times 1000, as a
// float: 1.25 s past the epoch gives 1250.0, so sub-millisecond fractions survive.
Ref now_millis(PyObject*) { return host::from_f64(platform::epoch_seconds() * 1000.0); }

// Name is a template argument, so one function serves each clock class while naming the right
// class in the error raised when any argument is passed.
template <const char* Name>
Ref plain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!host::no_arguments(Name, args, kwargs)) return {};
  return host::make_boxed<NoState>(type);
}

Ref thread_pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Built on the first call and reused by every later one.
  static const host::Signature sig("ThreadPoolScheduler", {host::required("num_threads")});
  PyObject* n_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, n_obj)) return {};
  uint64_t n = 0;
  // On a parse or conversion failure the empty Ref is returned before any object is made.
  if (!host::to_u64(n_obj, "num_threads", n)) return {};
  return host::make_boxed<ThreadPoolState>(type, ThreadPoolState{n});
}

Ref thread_pool_get_num_threads(PyObject* self) {
  return host::from_u64(host::native<ThreadPoolState>(self).num_threads);
}

// One macro, so both method tables carry the same now entry.
#define NOW_METHOD                                                               \
  {"now", host::cfunc(host::noargs<now_millis>), METH_NOARGS, \
   "now($self)\n--\n\nWall-clock time in milliseconds since the Unix epoch."}

PyMethodDef clock_methods[] = {NOW_METHOD, {nullptr, nullptr, 0, nullptr}};
PyMethodDef thread_pool_methods[] = {
    NOW_METHOD,
    {"get_num_threads", host::cfunc(host::noargs<thread_pool_get_num_threads>),
     METH_NOARGS, "get_num_threads($self)\n--\n\nThe thread count given at construction."},
    {nullptr, nullptr, 0, nullptr},
};
#undef NOW_METHOD

// These are named arrays because a string literal cannot be a template argument; each one gives
// plain_new its class name.
constexpr char kImmediate[] = "ImmediateScheduler";
constexpr char kCurrentThread[] = "CurrentThreadScheduler";
constexpr char kAsync[] = "AsyncScheduler";

// Expands to a slot table, a spec and a LazyType for one clock class; #ident forms the Python
// name, e.g. tidewire.ImmediateScheduler. No GC flag is set, since the empty payload holds no
// Python references.
#define CLOCK_TYPE(ident, NameConst, doc)                                                      \
  PyType_Slot ident##_slots[] = {                                                              \
      {Py_tp_new, reinterpret_cast<void*>(host::newfunc<plain_new<NameConst>>)},               \
      {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<NoState>)},                  \
      {Py_tp_methods, clock_methods},                                                          \
      {Py_tp_doc, const_cast<char*>(doc)},                                                     \
      {0, nullptr},                                                                            \
  };                                                                                           \
  PyType_Spec ident##_spec = {"tidewire." #ident, sizeof(host::Boxed<NoState>), 0,             \
                              Py_TPFLAGS_DEFAULT, ident##_slots};                              \
  host::LazyType ident##_lazy(&ident##_spec);

CLOCK_TYPE(ImmediateScheduler, kImmediate, "ImmediateScheduler()\n--\n\nA clock.")
CLOCK_TYPE(CurrentThreadScheduler, kCurrentThread, "CurrentThreadScheduler()\n--\n\nA clock.")
CLOCK_TYPE(AsyncScheduler, kAsync, "AsyncScheduler()\n--\n\nA clock.")
#undef CLOCK_TYPE

PyType_Slot thread_pool_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<thread_pool_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<ThreadPoolState>)},
    {Py_tp_methods, thread_pool_methods},
    {Py_tp_doc, const_cast<char*>("ThreadPoolScheduler(num_threads)\n--\n\n"
                                  "A clock that remembers a thread count.")},
    {0, nullptr},
};
// ThreadPoolState holds only an integer, so this type is not garbage-collected either.
PyType_Spec thread_pool_spec = {"tidewire.ThreadPoolScheduler",
                                sizeof(host::Boxed<ThreadPoolState>), 0, Py_TPFLAGS_DEFAULT,
                                thread_pool_slots};
host::LazyType thread_pool_lazy(&thread_pool_spec);

}  // namespace

// The type objects are reached only through these get() calls.
PyTypeObject* immediate_scheduler_type() { return ImmediateScheduler_lazy.get(); }
PyTypeObject* current_thread_scheduler_type() { return CurrentThreadScheduler_lazy.get(); }
PyTypeObject* async_scheduler_type() { return AsyncScheduler_lazy.get(); }
PyTypeObject* thread_pool_scheduler_type() { return thread_pool_lazy.get(); }

}  // namespace core
