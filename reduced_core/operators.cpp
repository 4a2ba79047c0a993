// Instance operators of PyObservable. Each returns a new PyObservable whose
// node keeps the upstream PyObservable and the operator's arguments; state
// that lives for one subscription (counters, the accumulator) is made on the
// subscribing call's stack each time, so one stream can be subscribed many
// times independently. That state needs no lock of its own: only the source
// loop of that one call, on that one thread, can reach it.
#include <cstdint>

#include "../host/args.hpp"
#include "../host/convert.hpp"
#include "../host/types.hpp"
#include "stream.hpp"

namespace brooklet {
namespace {

using host::Ref;

// Holds the upstream as its PyObservable rather than its Stream node, so traverse can report that
// object to the cycle collector together with whatever arguments a subclass adds through
// traverse_arguments.
class Operator : public Stream {
 public:
  int traverse(visitproc visit, void* arg) const override {
    Py_VISIT(upstream_.get());
    return traverse_arguments(visit, arg);
  }

 protected:
  explicit Operator(PyObject* upstream) : upstream_(Ref::borrow(upstream)) {}
  virtual int traverse_arguments(visitproc, void*) const { return 0; }

  // Every operator hands the upstream's record back unchanged.
  RecordPtr subscribe_upstream(Sink sink) const {
    // The node is looked up again on every subscribe. It is null once the collector has cleared
    // the upstream object; that case gets an empty record and sends nothing. Otherwise
    // subscribe_nested bounds the depth and returns null with RecursionError set when the chain is
    // too deep.
    StreamPtr upstream = stream_of(upstream_.get());
    if (!upstream) return std::make_shared<SubscriptionRecord>();
    return subscribe_nested(*upstream, sink);
  }

 private:
  // A PyObservable; stream_of reads its node on each subscription.
  Ref upstream_;  // a PyObservable
};

// An operator with one Python argument (a mapper or a predicate).
class CallbackOperator : public Operator {
 protected:
  CallbackOperator(PyObject* upstream, PyObject* callback)
      : Operator(upstream), callback_(Ref::borrow(callback)) {}
  int traverse_arguments(visitproc visit, void* arg) const override {
    Py_VISIT(callback_.get());
    return 0;
  }
  Ref callback_;
};

class MapStream final : public CallbackOperator {
 public:
  MapStream(PyObject* upstream, PyObject* callback) : CallbackOperator(upstream, callback) {}
  // mapper is a raw pointer here, which is enough because callback_ stays alive for the whole
  // synchronous run. A raising mapper makes the sink fail. The mapped value is released once the
  // downstream returns, whatever it answered.
  RecordPtr subscribe(Sink down) const override {
    PyObject* mapper = callback_.get();
    auto on_value = [mapper, down](PyObject* value) {
      PyObject* mapped =
          host::park_if_shut_out([&] { return PyObject_CallOneArg(mapper, value); });
      if (!mapped) return false;
      bool ok = down(mapped);
      Py_DECREF(mapped);
      return ok;
    };
    return subscribe_upstream(Sink::to(on_value));
  }
};

class FilterStream final : public CallbackOperator {
 public:
  FilterStream(PyObject* upstream, PyObject* callback) : CallbackOperator(upstream, callback) {}
  RecordPtr subscribe(Sink down) const override {
    PyObject* predicate = callback_.get();
    auto on_value = [predicate, down](PyObject* value) {
      PyObject* verdict =
          host::park_if_shut_out([&] { return PyObject_CallOneArg(predicate, value); });
      if (!verdict) return false;
      // Exact True and False skip the truth test. Other results go through PyObject_IsTrue, whose
      // -1 on error becomes a sink failure. A false verdict returns true, so the value is dropped
      // but the source keeps sending.
      int truth = verdict == Py_True ? 1 : verdict == Py_False ? 0 : PyObject_IsTrue(verdict);
      Py_DECREF(verdict);
      if (truth < 0) return false;
      return truth == 0 || down(value);
    };
    return subscribe_upstream(Sink::to(on_value));
  }
};

class SkipStream final : public Operator {
 public:
  SkipStream(PyObject* upstream, uint64_t n) : Operator(upstream), n_(n) {}
  RecordPtr subscribe(Sink down) const override {
    // The counter lives on this call's stack, and the lambda holds it by reference. That works
    // only because subscribe_upstream sends every value before it returns. For example, with n = 2
    // and values a, b, c, the values a and b are swallowed and c is sent.
    uint64_t left = n_;
    auto on_value = [&left, down](PyObject* value) {
      if (left > 0) {
        --left;
        return true;
      }
      return down(value);
    };
    return subscribe_upstream(Sink::to(on_value));
  }

 private:
  uint64_t n_;
};

// The upstream is not stopped once n values have passed: a source still sends
// every value (and upstream mappers still run), and the rest are dropped.
class TakeStream final : public Operator {
 public:
  TakeStream(PyObject* upstream, uint64_t n) : Operator(upstream), n_(n) {}
  RecordPtr subscribe(Sink down) const override {
    // With n = 1 and values a, b, c, a is sent and left drops to 0; b and c are then accepted and
    // dropped. With n = 0 nothing reaches the downstream.
    uint64_t left = n_;
    auto on_value = [&left, down](PyObject* value) {
      if (left == 0) return true;
      --left;
      return down(value);
    };
    return subscribe_upstream(Sink::to(on_value));
  }

 private:
  uint64_t n_;
};

class ReduceStream final : public Operator {
 public:
  ReduceStream(PyObject* upstream, PyObject* initial, PyObject* reducer)
      : Operator(upstream), initial_(Ref::borrow(initial)), reducer_(Ref::borrow(reducer)) {}

  RecordPtr subscribe(Sink down) const override {
    // The accumulator starts at initial_ and is replaced by each successful reducer result. With
    // initial 0, an adding reducer and values 1, 2, 3, acc goes 1, 3, 6, and 6 is sent once the
    // upstream returns.
    Ref acc = initial_;
    PyObject* reducer = reducer_.get();
    auto on_value = [&acc, reducer](PyObject* value) {
      // A raising reducer leaves the accumulator as it was.
      PyObject* args[] = {nullptr, acc.get(), value};
      PyObject* next = host::park_if_shut_out([&] {
        return PyObject_Vectorcall(reducer, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      });
      if (!next) return false;
      acc = Ref::steal(next);
      return true;
    };
    RecordPtr record = subscribe_upstream(Sink::to(on_value));
    // When the upstream was stopped, no fold result is sent and the error stays set.
    if (!record) return nullptr;
    // The upstream has sent everything once its subscribe call returns.
    Ref result = std::move(acc);
    // The folded value goes downstream after the upstream has finished. If the downstream refuses
    // it, the whole subscription reports failure.
    if (!send(down, result.get())) return nullptr;
    return record;
  }

 protected:
  int traverse_arguments(visitproc visit, void* arg) const override {
    Py_VISIT(initial_.get());
    Py_VISIT(reducer_.get());
    return 0;
  }

 private:
  Ref initial_;
  Ref reducer_;
};

Ref op_map(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("map", {host::required("mapper")});
  PyObject* mapper = nullptr;
  if (!sig.parse(args, nargs, kwnames, mapper)) return {};
  return make_observable(std::make_shared<MapStream>(self, mapper));
}

Ref op_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("filter", {host::required("predicate")});
  PyObject* predicate = nullptr;
  if (!sig.parse(args, nargs, kwnames, predicate)) return {};
  return make_observable(std::make_shared<FilterStream>(self, predicate));
}

template <class Node>
Ref counted(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
            PyObject* kwnames) {
  // The static belongs to the template instantiation, so SkipStream and TakeStream each keep their
  // own Signature, named by the first call for that Node.
  static const host::Signature sig(name, {host::required("n")});  // one per operator
  PyObject* n_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, n_obj)) return {};
  uint64_t n = 0;
  // n must convert to an unsigned 64-bit count; otherwise no node is built and the conversion's
  // error is returned.
  if (!host::to_u64(n_obj, "n", n)) return {};
  return make_observable(std::make_shared<Node>(self, n));
}

Ref op_skip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return counted<SkipStream>("skip", self, args, nargs, kwnames);
}

Ref op_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return counted<TakeStream>("take", self, args, nargs, kwnames);
}

// Because first is a TakeStream with n = 1, the upstream still sends all of its values, and any
// upstream mappers run for each one.
Ref op_first(PyObject* self) { return make_observable(std::make_shared<TakeStream>(self, 1)); }

Ref op_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("reduce",
                                   {host::required("initial"), host::required("reducer")});
  PyObject *initial = nullptr, *reducer = nullptr;
  if (!sig.parse(args, nargs, kwnames, initial, reducer)) return {};
  return make_observable(std::make_shared<ReduceStream>(self, initial, reducer));
}

// These are the flags for entries wrapped by host::fastcall, which receive vector arguments plus
// keyword names.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// Exported so that observable.cpp can merge it into PyObservable's method table. The null entry at
// the end is required, because the merge loop stops at the first entry whose ml_name is null.
PyMethodDef operator_methods[] = {
    {"map", host::cfunc(host::fastcall<op_map>), kFast,
     "map($self, mapper)\n--\n\nSends mapper(x) for each value x."},
    {"filter", host::cfunc(host::fastcall<op_filter>), kFast,
     "filter($self, predicate)\n--\n\nSends the values for which predicate(x) is true."},
    {"skip", host::cfunc(host::fastcall<op_skip>), kFast,
     "skip($self, n)\n--\n\nDrops the first n values of each subscription."},
    {"take", host::cfunc(host::fastcall<op_take>), kFast,
     "take($self, n)\n--\n\nSends only the first n values of each subscription."},
    {"first", host::cfunc(host::noargs<op_first>), METH_NOARGS,
     "first($self)\n--\n\nSends only the first value, like take(1)."},
    {"reduce", host::cfunc(host::fastcall<op_reduce>), kFast,
     "reduce($self, initial, reducer)\n--\n\n"
     "Sends one value, the fold reducer(acc, x) of all values from initial, when the stream ends."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brooklet
