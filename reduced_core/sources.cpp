// Creation methods of PyObservable: synchronous sources that send their
// values to each subscriber in turn and drop the sink's failures.
#include <cstdint>
#include <vector>

#include "../host/args.hpp"
#include "../host/convert.hpp"
#include "../host/types.hpp"
#include "stream.hpp"

namespace brooklet {
namespace {

using host::Ref;

// A source's subscription has nothing to tear down: the values are all sent
// by the time the record is handed out.
RecordPtr finished() { return std::make_shared<SubscriptionRecord>(); }

// Implements the static creation methods of PyObservable as Stream nodes whose subscribe does all
// the work: it pushes every value into the sink before returning, then hands back a record with no
// teardown action, which is already disposed. Each Python entry parses its arguments, converts any
// start or count, and wraps a new node with make_observable; the table at the end exposes them as
// static methods. A sink failure is dropped by send unless it is a stop request. Loops over many
// values poll for signals, and when either check fails subscribe returns null with the error set.
// Nodes that hold Python values report them through traverse.
class OfStream final : public Stream {
 public:
  explicit OfStream(Ref value) : value_(std::move(value)) {}
  RecordPtr subscribe(Sink sink) const override {
    // One value, so there is no signal polling; a failure that send drops still ends with a
    // finished record.
    if (!send(sink, value_.get())) return nullptr;
    return finished();
  }
  int traverse(visitproc visit, void* arg) const override {
    Py_VISIT(value_.get());
    return 0;
  }

 private:
  Ref value_;
};

class RangeStream final : public Stream {
 public:
  RangeStream(int64_t start, uint64_t count) : start_(start), count_(count) {}
  RecordPtr subscribe(Sink sink) const override {
    for (uint64_t i = 0; i < count_; ++i) {
      // Polls only when the low ten bits of i are all set, at i = 1023, 2047 and so on, which is
      // once per 1024 values.
      if (!signals_ok(i)) return nullptr;
      Ref value = value_at(i);
      if (!value || !send(sink, value.get())) return nullptr;
    }
    return finished();
  }
  int traverse(visitproc, void*) const override { return 0; }

 private:
  // start + i, exactly: near the top of the 64-bit range the sum leaves it,
  // and a wrapped-around value would be a plainly wrong result. Python's
  // integers hold the true sum.
  Ref value_at(uint64_t i) const {
    // Example: start = INT64_MAX - 1 and i = 3 overflow, so the sum is done with Python integers
    // and yields INT64_MAX + 2. The first test keeps the cast of a very large i from wrapping
    // negative.
    int64_t sum = 0;
    if (i <= static_cast<uint64_t>(INT64_MAX) &&
        !__builtin_add_overflow(start_, static_cast<int64_t>(i), &sum)) {
      return host::from_i64(sum);
    }
    Ref base = host::from_i64(start_), offset = host::from_u64(i);
    if (!base || !offset) return {};
    // PyNumber_Add returns a new reference, or null with the error set, and subscribe turns null
    // into a stop.
    return Ref::steal(PyNumber_Add(base.get(), offset.get()));
  }

  int64_t start_;
  uint64_t count_;
};

class ListStream final : public Stream {
 public:
  explicit ListStream(std::vector<Ref> values) : values_(std::move(values)) {}
  RecordPtr subscribe(Sink sink) const override {
    uint64_t i = 0;
    for (const Ref& value : values_) {
      // i only counts values for signal polling.
      if (!signals_ok(i++) || !send(sink, value.get())) return nullptr;
    }
    return finished();
  }
  int traverse(visitproc visit, void* arg) const override {
    for (const Ref& value : values_) Py_VISIT(value.get());
    return 0;
  }

 private:
  std::vector<Ref> values_;
};

class RepeatStream final : public Stream {
 public:
  RepeatStream(Ref value, uint64_t count) : value_(std::move(value)), count_(count) {}
  RecordPtr subscribe(Sink sink) const override {
    for (uint64_t i = 0; i < count_; ++i) {
      if (!signals_ok(i) || !send(sink, value_.get())) return nullptr;
    }
    return finished();
  }
  int traverse(visitproc visit, void* arg) const override {
    Py_VISIT(value_.get());
    return 0;
  }

 private:
  Ref value_;
  uint64_t count_;
};

class EmptyStream final : public Stream {
 public:
  // Never calls the sink. The table uses this node for both empty and never, so never also ends at
  // once.
  RecordPtr subscribe(Sink) const override { return finished(); }
  int traverse(visitproc, void*) const override { return 0; }
};

Ref source_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("of", {host::required("value")});
  PyObject* value = nullptr;
  if (!sig.parse(args, nargs, kwnames, value)) return {};
  return make_observable(std::make_shared<OfStream>(Ref::borrow(value)));
}

Ref source_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("range", {host::required("start"), host::required("count")});
  PyObject *start_obj = nullptr, *count_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, start_obj, count_obj)) return {};
  int64_t start = 0;
  uint64_t count = 0;
  // start must fit a signed and count an unsigned 64-bit integer; range(5, 3) sends 5, 6 and 7.
  if (!host::to_i64(start_obj, "start", start) || !host::to_u64(count_obj, "count", count)) {
    return {};
  }
  return make_observable(std::make_shared<RangeStream>(start, count));
}

Ref source_from_iter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("from_iter", {host::required("values")});
  PyObject* values = nullptr;
  if (!sig.parse(args, nargs, kwnames, values)) return {};
  if (!host::expect_list(values, "values")) return {};
  // A copy taken now: later changes to the list do not change the stream.
  Py_ssize_t n = PyList_GET_SIZE(values);
  std::vector<Ref> copy;
  copy.reserve(static_cast<size_t>(n));
  // The unchecked list macros are valid only because expect_list passed. No Python code runs in
  // the loop, so the size read before it still holds.
  for (Py_ssize_t i = 0; i < n; ++i) copy.push_back(Ref::borrow(PyList_GET_ITEM(values, i)));
  return make_observable(std::make_shared<ListStream>(std::move(copy)));
}

Ref source_repeat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("repeat", {host::required("value"), host::required("count")});
  PyObject *value = nullptr, *count_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, value, count_obj)) return {};
  uint64_t count = 0;
  if (!host::to_u64(count_obj, "count", count)) return {};
  return make_observable(std::make_shared<RepeatStream>(Ref::borrow(value), count));
}

Ref source_empty(PyObject*) { return make_observable(std::make_shared<EmptyStream>()); }

// METH_STATIC makes these class-level calls, so the first parameter of each entry point is unused.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

}  // namespace

PyMethodDef source_methods[] = {
    {"of", host::cfunc(host::fastcall<source_of>), kStatic,
     "of(value)\n--\n\nA stream that sends value once."},
    {"range", host::cfunc(host::fastcall<source_range>), kStatic,
     "range(start, count)\n--\n\nA stream that sends count integers, from start upwards."},
    {"from_iter", host::cfunc(host::fastcall<source_from_iter>), kStatic,
     "from_iter(values)\n--\n\nA stream that sends a copy of the list's items, in order."},
    {"repeat", host::cfunc(host::fastcall<source_repeat>), kStatic,
     "repeat(value, count)\n--\n\nA stream that sends value count times."},
    {"empty", host::cfunc(host::noargs<source_empty>), METH_NOARGS | METH_STATIC,
     "empty()\n--\n\nA stream that sends nothing."},
    {"never", host::cfunc(host::noargs<source_empty>), METH_NOARGS | METH_STATIC,
     "never()\n--\n\nA stream that sends nothing."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brooklet
