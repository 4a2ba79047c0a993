// Aggregate operators of Observable.
//
// A chain has no completion signal: a synchronous source has finished when
// its subscribe call returns, so each aggregate delivers its result right
// after subscribing upstream. On a hot upstream that is the result for an
// empty stream; the handle still stops the upstream when disposed.
#include <memory>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"
#include "observable.hpp"
#include "operator_support.hpp"

namespace core {
namespace {

using host::Ref;
using ops::subscribe_upstream;

// The aggregate chain: per subscription, `make_state()` builds the state,
// `step(state, value, held&...)` runs for each value and
// `finish(state, downstream)` once the upstream subscribe call has returned.
// The operator's arguments are `held` (see Closure) by the Observable and by
// each subscription's observer.
template <class MakeState, class Step, class Finish, class... Held>
Ref aggregate(PyObject* self, MakeState make_state, Step step, Finish finish, Held... held) {
  return ops::chain(
      self,
      [make_state, step, finish](Ref downstream, Held&... held) {
        auto state = make_state();
        auto finish_state = [finish, state, downstream = std::move(downstream)] {
          finish(*state, downstream.get());
          return !PyErr_Occurred();  // an internal failure building the result
        };
        DeliverFn deliver(
            [step](decltype(state)& state, Held&... held, PyObject* value) {
              return host::guarded([&] {
                step(*state, value, held...);
                return true;
              });
            },
            std::move(state), held...);
        return ops::Link<decltype(finish_state)>{std::move(deliver), std::move(finish_state)};
      },
      std::move(held)...);
}

// Delivers a freshly built result, ignoring the observer's failure. A null
// result (allocation failure) stays set for the subscriber to see.
void deliver_result(PyObject* downstream, Ref result) {
  if (result) deliver_ignoring_errors(downstream, result.get());
}

// The counters and flags below are only touched with the interpreter lock
// held and never across a Python call, which makes that lock their guard.

Ref op_count(PyObject* self) {
  return aggregate(
      self, [] { return std::make_shared<uint64_t>(0); },
      [](uint64_t& count, PyObject*) { ++count; },
      [](uint64_t& count, PyObject* downstream) {
        deliver_result(downstream, host::from_u64(count));
      });
}

// sum / reduce ------------------------------------------------------------------
//
// Their accumulators stay locked across Python calls (__add__, the reducer,
// the final delivery of reduce), so each subscription runs its steps through
// a Serialized gate. A null item marks the end of the subscription; it goes
// through the same gate so it never overtakes a value still being added.

bool is_plain_number(PyObject* obj) { return PyLong_CheckExact(obj) || PyFloat_CheckExact(obj); }

struct SumState {
  // Reported by the one observer that owns this state.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(accumulator.get());
    return 0;
  }
  void step(PyObject* downstream, Ref& item);

  ops::Serialized<Ref> serial;
  Ref accumulator;  // guarded by `serial`; null until the first value
};

void SumState::step(PyObject* downstream, Ref& item) {
  if (!item) {
    Ref result = accumulator ? accumulator : host::from_i64(0);
    if (result) {
      deliver_ignoring_errors(downstream, result.get());
    } else {
      host::drop_failure();
    }
    return;
  }
  if (!accumulator) {
    accumulator = std::move(item);
    return;
  }
  Ref current = accumulator;  // kept alive across __add__
  // Python's own addition, reflected forms included: 1 + 2.5 is 3.5.
  Ref total =
      serial.updating([&] { return Ref::steal(PyNumber_Add(current.get(), item.get())); });
  if (!total) {
    host::drop_failure();  // the value is dropped, the sum unchanged
    return;
  }
  accumulator = std::move(total);
}

Ref op_sum(PyObject* self) {
  return ops::chain(self, [](Ref downstream) {
    auto state = std::make_shared<SumState>();
    auto end = [state, downstream] {
      return host::guarded([&] {
        state->serial.run(Ref(), [&](Ref& item) { state->step(downstream.get(), item); });
        return true;
      });
    };
    DeliverFn deliver(
        [](std::shared_ptr<SumState>& state, Ref& downstream, PyObject* value) {
          // Adding exact ints and floats runs no Python code and cannot
          // re-enter, so with the gate idle it needs no gate at all.
          PyObject* accumulator = state->accumulator.get();
          if (accumulator && state->serial.idle() && is_plain_number(accumulator) &&
              is_plain_number(value)) {
            Ref total = Ref::steal(PyNumber_Add(accumulator, value));
            if (total) {
              state->accumulator = std::move(total);
            } else {
              host::drop_failure();
            }
            return true;
          }
          return host::guarded([&] {
            state->serial.run(Ref::borrow(value),
                              [&](Ref& item) { state->step(downstream.get(), item); });
            return true;
          });
        },
        std::move(state), std::move(downstream));
    return ops::Link<decltype(end)>{std::move(deliver), std::move(end)};
  });
}

struct ReduceState {
  explicit ReduceState(Ref initial) : accumulator(std::move(initial)) {}
  // Reported by the one observer that owns this state.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(accumulator.get());
    return 0;
  }
  void step(PyObject* reducer, PyObject* downstream, Ref& item);

  ops::Serialized<Ref> serial;
  Ref accumulator;  // guarded by `serial`; emptied by the end step
};

void ReduceState::step(PyObject* reducer, PyObject* downstream, Ref& item) {
  if (!item) {
    // The result is delivered with the gate still held; values that
    // arrive later find the accumulator empty and are dropped.
    Ref result = std::move(accumulator);
    if (result) deliver_ignoring_errors(downstream, result.get());
    return;
  }
  if (!accumulator) return;
  Ref current = accumulator;  // kept alive across the call
  Ref next = serial.updating([&] { return ops::call2(reducer, current.get(), item.get()); });
  if (!next) {
    host::drop_failure();
    return;
  }
  accumulator = std::move(next);
}

Ref op_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("reduce",
                                   {host::required("initial"), host::required("reducer")});
  PyObject *initial = nullptr, *reducer = nullptr;
  if (!sig.parse(args, nargs, kwnames, initial, reducer)) return {};
  return ops::chain(
      self,
      [](Ref downstream, const Ref& initial, const Ref& reducer) {
        auto state = std::make_shared<ReduceState>(initial);
        auto end = [state, reducer, downstream] {
          return host::guarded([&] {
            state->serial.run(Ref(), [&](Ref& item) {
              state->step(reducer.get(), downstream.get(), item);
            });
            return true;
          });
        };
        DeliverFn deliver(
            [](std::shared_ptr<ReduceState>& state, Ref& reducer, Ref& downstream,
               PyObject* value) {
              return host::guarded([&] {
                state->serial.run(Ref::borrow(value), [&](Ref& item) {
                  state->step(reducer.get(), downstream.get(), item);
                });
                return true;
              });
            },
            std::move(state), reducer, std::move(downstream));
        return ops::Link<decltype(end)>{std::move(deliver), std::move(end)};
      },
      Ref::borrow(initial), Ref::borrow(reducer));
}

// all / contains ----------------------------------------------------------------

Ref op_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("all", {host::required("predicate")});
  PyObject* predicate_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, predicate_obj)) return {};
  return aggregate(
      self, [] { return std::make_shared<bool>(true); },
      [](bool& verdict, PyObject* value, Ref& predicate) {
        if (!verdict) return;
        Ref result = ops::call1(predicate.get(), value);
        if (!result) {
          host::drop_failure();
          verdict = false;
        } else if (!ops::strictly_true(result.get())) {
          verdict = false;
        }
      },
      [](bool& verdict, PyObject* downstream) {
        deliver_ignoring_errors(downstream, verdict ? Py_True : Py_False);
      },
      Ref::borrow(predicate_obj));
}

Ref op_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("contains", {host::required("target")});
  PyObject* target_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, target_obj)) return {};
  // A target that cannot be called would raise TypeError for every value and
  // fall back to equality; go to equality directly.
  const bool callable = PyCallable_Check(target_obj);
  return aggregate(
      self, [] { return std::make_shared<bool>(false); },
      [callable](bool& found, PyObject* value, Ref& target) {
        if (found) return;
        if (callable) {
          Ref result = ops::call1(target.get(), value);
          if (result) {
            found = ops::strictly_true(result.get());
            return;
          }
          host::drop_failure();
        }
        // Python's ==, reflected forms included: contains(1.0) finds 1.
        int equal = PyObject_RichCompareBool(value, target.get(), Py_EQ);
        if (equal < 0) {
          host::drop_failure();
          return;
        }
        if (equal == 1) found = true;
      },
      [](bool& found, PyObject* downstream) {
        deliver_ignoring_errors(downstream, found ? Py_True : Py_False);
      },
      Ref::borrow(target_obj));
}

// first / last / collect ----------------------------------------------------------

Ref op_first(PyObject* self) { return ops::take_first(self); }

struct LastState {
  // Reported by the one observer that owns this state.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(latest.get());
    return 0;
  }
  Ref latest;  // null until a value arrived
};

Ref op_last(PyObject* self) {
  return aggregate(
      self, [] { return std::make_shared<LastState>(); },
      // The assignment swaps first and releases the old value afterwards, so
      // a destructor that delivers again sees consistent state.
      [](LastState& state, PyObject* value) { state.latest = Ref::borrow(value); },
      [](LastState& state, PyObject* downstream) {
        Ref latest = state.latest;
        if (latest) deliver_ignoring_errors(downstream, latest.get());
      });
}

struct Collected {
  std::vector<Ref> items;
  bool open = true;
};

Ref op_collect(PyObject* self) {
  auto collected = std::make_shared<Collected>();
  // The items are not reported: they are only kept while collect() runs.
  Ref observer = make_vantor_observer(DeliverFn(
      [](std::shared_ptr<Collected>& collected, PyObject* value) {
        return host::guarded([&] {
          if (collected->open) collected->items.push_back(Ref::borrow(value));
          return true;
        });
      },
      collected));
  if (!observer) return {};
  Ref handle = subscribe_upstream(self, observer.get());
  if (!handle) return {};
  // Nobody can read values that arrive after this call returns: stop taking
  // them and stop the upstream, instead of growing a hidden list forever.
  collected->open = false;
  dispose_quietly(handle.get());
  std::vector<Ref> items = std::move(collected->items);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return list;
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

PyMethodDef aggregate_methods[] = {
    {"count", host::cfunc(host::noargs<op_count>), METH_NOARGS,
     "count($self)\n--\n\nThe number of values, as one int."},
    {"sum", host::cfunc(host::noargs<op_sum>), METH_NOARGS,
     "sum($self)\n--\n\nThe sum of the values (0 when there are none)."},
    {"reduce", host::cfunc(host::fastcall<op_reduce>), kMethod,
     "reduce($self, initial, reducer)\n--\n\n"
     "The result of folding reducer(accumulator, value) over the values, from initial."},
    {"all", host::cfunc(host::fastcall<op_all>), kMethod,
     "all($self, predicate)\n--\n\nTrue when predicate returns True for every value."},
    {"contains", host::cfunc(host::fastcall<op_contains>), kMethod,
     "contains($self, target)\n--\n\n"
     "True when a value satisfies target (a predicate) or equals it."},
    {"first", host::cfunc(host::noargs<op_first>), METH_NOARGS,
     "first($self)\n--\n\nThe first value, if any."},
    {"last", host::cfunc(host::noargs<op_last>), METH_NOARGS,
     "last($self)\n--\n\nThe last value, if any."},
    {"collect", host::cfunc(host::noargs<op_collect>), METH_NOARGS,
     "collect($self)\n--\n\nSubscribes now and returns the values delivered meanwhile as a list."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace core
