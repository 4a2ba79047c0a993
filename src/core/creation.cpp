// Creation operators: synchronous sources that replay from the start for
// every subscriber and ignore observer failures.
#include <cstdint>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/types.hpp"
#include "hot_source.hpp"
#include "observable.hpp"

namespace core {
namespace {

using host::Ref;

// Each subscribe delivers the captured value once, ignoring observer failures, and returns a fresh
// subscription. It reports no hot source, so an async iterator over it ends as soon as the
// subscribe call returns.
Ref creation_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("of", {host::required("value")});
  PyObject* value = nullptr;
  if (!sig.parse(args, nargs, kwnames, value)) return {};
  return make_observable(SubscribeFn(
      [](Ref& value, PyObject* observer) {
        deliver_ignoring_errors(observer, value.get());
        return make_subscription();
      },
      Ref::borrow(value)));
}

Ref creation_from_iter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_iter", {host::required("values")});
  PyObject* values = nullptr;
  if (!sig.parse(args, nargs, kwnames, values)) return {};
  // The list check must come first: PyList_GET_SIZE and PyList_GET_ITEM do no type checking of
  // their own.
  if (!host::expect_list(values, "values")) return {};
  // Snapshot now: later changes to the list do not change the stream.
  auto snapshot = std::make_shared<std::vector<Ref>>();
  Py_ssize_t n = PyList_GET_SIZE(values);
  snapshot->reserve(static_cast<size_t>(n));
  // Only the list's slots are copied. The item objects are shared, so a change made inside an item
  // is still seen by later subscribers.
  for (Py_ssize_t i = 0; i < n; ++i) snapshot->push_back(Ref::borrow(PyList_GET_ITEM(values, i)));
  return make_replaying_observable(KnownValues{KnownValues::Items(std::move(snapshot))});
}

// Each subscribe builds the integers again from start. A count of zero or less delivers nothing.
Ref creation_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("range", {host::required("start"), host::required("count")});
  PyObject *start_obj = nullptr, *count_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, start_obj, count_obj)) return {};
  int64_t start = 0, count = 0;
  if (!host::to_i64(start_obj, "start", start) || !host::to_i64(count_obj, "count", count)) {
    return {};
  }
  return make_observable(SubscribeFn([start, count](PyObject* observer) -> Ref {
    for (int64_t i = 0; i < count; ++i) {
      // start + i can leave the 64-bit range near its ends; the interpreter's
      // integers cannot, so build the value there when it would.
      Ref value;
      // Start + i overflows only upward, because i is never negative. For example, with start =
      // INT64_MAX - 1, i = 1 gives INT64_MAX in 64 bits. At i = 2, start > INT64_MAX - 2 holds, so
      // the value is built as a Python integer instead.
      if (i > 0 && start > INT64_MAX - i) {
        Ref base = host::from_i64(start), offset = host::from_i64(i);
        if (!base || !offset) return {};
        value = Ref::steal(PyNumber_Add(base.get(), offset.get()));
      } else {
        value = host::from_i64(start + i);
      }
      if (!value) return {};
      deliver_ignoring_errors(observer, value.get());
      // When interrupted reports true, the loop stops and returns null instead of a subscription.
      if (interrupted(static_cast<uint64_t>(i))) return {};
    }
    return make_subscription();
  }));
}

// With no hot source reported, an async iterator's feed ends at once after subscribing.
Ref creation_empty(PyObject*) {
  return make_observable(SubscribeFn([](PyObject*) { return make_subscription(); }));
}

// Emits nothing, like empty(), but is not finished when its subscribe call
// returns: an async iterator over it waits until it is cancelled or closed.
Ref creation_never(PyObject*) {
  return make_observable(SubscribeFn([](PyObject*) {
    // This reports one hot source with no end signal, so a feed's count of open hot sources never
    // reaches zero. Outside a subscription scope there is no sink, and the call is skipped.
    if (HotSubscriptionSink* sink = hot_subscription_sink()) sink->hot_subscription(nullptr, nullptr);
    return make_subscription();
  }));
}

Ref creation_repeat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("repeat", {host::required("value"), host::required("count")});
  PyObject *value = nullptr, *count_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, value, count_obj)) return {};
  uint64_t count = 0;
  // Count is unsigned, so a negative count fails during conversion. A count of zero delivers
  // nothing.
  if (!host::to_u64(count_obj, "count", count)) return {};
  return make_observable(SubscribeFn(
      [count](Ref& value, PyObject* observer) -> Ref {
        for (uint64_t i = 0; i < count; ++i) {
          deliver_ignoring_errors(observer, value.get());
          // Interrupted gets the iteration index, the same way range passes its own.
          if (interrupted(i)) return {};
        }
        return make_subscription();
      },
      Ref::borrow(value)));
}

// These entries are static methods on the class and accept positional and keyword arguments.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

}  // namespace

// This table has external linkage so another unit can attach it to a class. The null entry at the
// end marks where it stops.
PyMethodDef creation_methods[] = {
    {"of", host::cfunc(host::fastcall<creation_of>), kStatic,
     "of(value)\n--\n\nAn Observable that emits value once."},
    {"from_iter", host::cfunc(host::fastcall<creation_from_iter>), kStatic,
     "from_iter(values)\n--\n\nAn Observable that emits a snapshot of the list's items."},
    {"range", host::cfunc(host::fastcall<creation_range>), kStatic,
     "range(start, count)\n--\n\nAn Observable that emits count integers from start."},
    {"empty", host::cfunc(host::noargs<creation_empty>),
     METH_NOARGS | METH_STATIC, "empty()\n--\n\nAn Observable that emits nothing."},
    {"never", host::cfunc(host::noargs<creation_never>),
     METH_NOARGS | METH_STATIC, "never()\n--\n\nAn Observable that never emits."},
    {"repeat", host::cfunc(host::fastcall<creation_repeat>), kStatic,
     "repeat(value, count)\n--\n\nAn Observable that emits value count times."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace core
