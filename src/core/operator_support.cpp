/*
 * Implements the out-of-line helpers operators use to subscribe to other sources, build the handle
 * that tears a chain down, forward values downstream, and judge NumPy booleans. Native Observables
 * are subscribed through the depth-limited native path, and anything else is called through its
 * subscribe method. The handle and the forwarders keep their references as closure held values, so
 * the collector can see them.
 */
#include "operator_support.hpp"

#include <cstring>

#include "../../host/quiet_call.hpp"

namespace core::ops {

using host::Ref;

Ref subscribe_other(PyObject* other, PyObject* observer) {
  if (as_observable(other)) return subscribe_upstream(other, observer);
  static PyObject* subscribe_name = PyUnicode_InternFromString("subscribe");
  if (!subscribe_name) return {};
  return host::park_if_shut_out(
      [&] { return Ref::steal(PyObject_CallMethodOneArg(other, subscribe_name, observer)); });
}

Ref chain_handle(Ref upstream, Ref other, DisposedFlag disposed) {
  const bool has_upstream = upstream && upstream.get() != Py_None;
  const bool has_other = other && other.get() != Py_None;
  // With neither handle present, disposing only sets the flag.
  if (!has_upstream && !has_other) return make_subscription(std::move(disposed));
  return make_subscription(std::move(disposed), DisposeAction(
                                                    [](Ref& upstream, Ref& other) {
                                                      dispose_quietly(upstream.get());
                                                      dispose_quietly(other.get());
                                                    },
                                                    std::move(upstream), std::move(other)));
}

Ref make_forwarder(Ref downstream, DisposedFlag stop) {
  if (stop) {
    return make_vantor_observer(DeliverFn(
        [](Ref& downstream, DisposedFlag& stop, PyObject* value) {
          // Checked on every value: once the shared flag is set, values are dropped, yet the
          // delivery still reports success.
          if (!stop->load(std::memory_order_acquire)) {
            deliver_ignoring_errors(downstream.get(), value);
          }
          return true;
        },
        std::move(downstream), std::move(stop)));
  }
  return make_vantor_observer(DeliverFn(
      [](Ref& downstream, PyObject* value) {
        deliver_ignoring_errors(downstream.get(), value);
        return true;
      },
      std::move(downstream)));
}

namespace {

// NumPy's boolean scalar is "numpy.bool_" before 2.0 and "numpy.bool" since.
bool is_numpy_bool(PyTypeObject* type) {
  const char* name = type->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

}  // namespace

bool strictly_true_slow(PyObject* obj) {
  if (!is_numpy_bool(Py_TYPE(obj))) return false;
  int truth = PyObject_IsTrue(obj);
  // A failing truth test counts as not true, and its error is dropped so the predicate path sees
  // no exception.
  if (truth < 0) {
    host::drop_failure();
    return false;
  }
  return truth == 1;
}

}  // namespace core::ops
