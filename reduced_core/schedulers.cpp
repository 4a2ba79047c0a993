// The four scheduler placeholders. Everything in brooklet runs on the
// calling thread, so nothing uses them; they exist so code written against
// the scheduler names can construct them.
#include <cstdint>

#include "../host/args.hpp"
#include "../host/convert.hpp"
#include "../host/types.hpp"
#include "stream.hpp"

namespace brooklet {
namespace {

using host::Ref;

// Defines four Python scheduler types that start no threads and run nothing. Three come from one
// macro: each takes no arguments and boxes an empty NoState. The thread-pool type requires one
// workers argument, converts it to an unsigned 64-bit count and boxes it in ThreadPoolState. Each
// spec is wrapped in a LazyType, and the four exported functions return that object's get().
struct NoState {};
struct ThreadPoolState {
  uint64_t workers;
};

// Name is a non-type template parameter, so each placeholder gets its own constructor instance,
// and that instance passes its own Python type name to the argument check. The k-prefixed arrays
// below supply those addresses, which is why they are constexpr arrays at namespace scope.
template <const char* Name>
Ref plain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!host::no_arguments(Name, args, kwargs)) return {};
  return host::make_boxed<NoState>(type);
}

Ref thread_pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("PyThreadPoolScheduler", {host::required("workers")});
  PyObject* workers_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, workers_obj)) return {};
  uint64_t workers = 0;
  // The count is only stored; nothing in this file reads it back, and no workers are created.
  if (!host::to_u64(workers_obj, "workers", workers)) return {};
  return host::make_boxed<ThreadPoolState>(type, ThreadPoolState{workers});
}

constexpr char kCurrentThread[] = "PyCurrentThreadScheduler";
constexpr char kImmediate[] = "PyImmediateScheduler";
constexpr char kAsync[] = "PyAsyncScheduler";

// k##ident selects the matching name array for plain_new. #ident builds both the qualified type
// name and a docstring whose first line, ended by --, is the signature line Python shows for the
// constructor.
#define PLACEHOLDER_TYPE(ident, doc)                                                        \
  PyType_Slot ident##_slots[] = {                                                           \
      {Py_tp_new, reinterpret_cast<void*>(host::newfunc<plain_new<k##ident>>)},             \
      {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<NoState>)},               \
      {Py_tp_doc, const_cast<char*>("Py" #ident "Scheduler()\n--\n\n" doc)},                \
      {0, nullptr},                                                                         \
  };                                                                                        \
  PyType_Spec ident##_spec = {"brooklet.Py" #ident "Scheduler", sizeof(host::Boxed<NoState>), \
                              0, Py_TPFLAGS_DEFAULT, ident##_slots};                        \
  host::LazyType ident##_lazy(&ident##_spec);

PLACEHOLDER_TYPE(CurrentThread, "A placeholder: brooklet runs everything on the calling thread.")
PLACEHOLDER_TYPE(Immediate, "A placeholder: brooklet runs everything on the calling thread.")
PLACEHOLDER_TYPE(Async, "A placeholder: brooklet runs everything on the calling thread.")
#undef PLACEHOLDER_TYPE

PyType_Slot thread_pool_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<thread_pool_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<ThreadPoolState>)},
    {Py_tp_doc, const_cast<char*>("PyThreadPoolScheduler(workers)\n--\n\n"
                                  "A placeholder that holds a worker count and starts nothing.")},
    {0, nullptr},
};
PyType_Spec thread_pool_spec = {"brooklet.PyThreadPoolScheduler",
                                sizeof(host::Boxed<ThreadPoolState>), 0, Py_TPFLAGS_DEFAULT,
                                thread_pool_slots};
host::LazyType thread_pool_lazy(&thread_pool_spec);

}  // namespace

PyTypeObject* current_thread_scheduler_type() { return CurrentThread_lazy.get(); }
PyTypeObject* immediate_scheduler_type() { return Immediate_lazy.get(); }
PyTypeObject* async_scheduler_type() { return Async_lazy.get(); }
PyTypeObject* thread_pool_scheduler_type() { return thread_pool_lazy.get(); }

}  // namespace brooklet
