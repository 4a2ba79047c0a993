// Transformation and combination operators of Observable.
//
// Each operator wraps the upstream subscribe function: subscribing the result
// builds a VantorObserver for the operator's per-value work, subscribes it
// upstream by a direct native call, and hands back a handle that disposes the
// upstream subscription.
#include <memory>
#include <optional>
#include <string>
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
using ops::chain;
using ops::chain_handle;
using ops::drop_value;
using ops::subscribe_upstream;
using ops::upstream_of;

// Replaces the mapper's exception with RuntimeError "map error", keeping the
// original as its cause so the user can see what actually went wrong.
bool fail_with_map_error() {
  // Ctrl-C arriving inside the mapper is no failure of the mapper: it stays
  // a KeyboardInterrupt, for the source to hand back and stop on.
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
  Ref cause = host::fetch_exception();
  PyErr_SetString(PyExc_RuntimeError, "map error");
  if (cause) {
    Ref error = host::fetch_exception();
    if (error) {
      PyException_SetContext(error.get(), Ref(cause).release());
      PyException_SetCause(error.get(), cause.release());
      host::restore_exception(std::move(error));
    }
  }
  return false;
}

Ref op_map(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("map", {host::required("mapper")});
  PyObject* mapper = nullptr;
  if (!sig.parse(args, nargs, kwnames, mapper)) return {};
  return chain(
      self,
      [](Ref downstream, const Ref& mapper) {
        return DeliverFn(
            [](Ref& mapper, Ref& downstream, PyObject* value) {
              Ref result = ops::call1(mapper.get(), value);
              if (!result) return fail_with_map_error();
              return deliver(downstream.get(), result.get());
            },
            mapper, std::move(downstream));
      },
      Ref::borrow(mapper));
}

Ref op_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("filter", {host::required("predicate")});
  PyObject* predicate = nullptr;
  if (!sig.parse(args, nargs, kwnames, predicate)) return {};
  return chain(
      self,
      [](Ref downstream, const Ref& predicate) {
        return DeliverFn(
            [](Ref& predicate, Ref& downstream, PyObject* value) {
              Ref verdict = ops::call1(predicate.get(), value);
              if (!verdict) return drop_value();
              if (!ops::strictly_true(verdict.get())) return true;
              return deliver(downstream.get(), value);
            },
            predicate, std::move(downstream));
      },
      Ref::borrow(predicate));
}

// Built-in sequences have no subscribe method; skipping the attempt spares an
// AttributeError per value.
bool surely_not_subscribable(PyObject* obj) {
  return PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
         PyBytes_CheckExact(obj) || PyDict_CheckExact(obj) || PySet_CheckExact(obj);
}

// Iterates `inner` through its __iter__ and __next__ slots (item access alone
// is not enough) and forwards each item; every failure ends the iteration.
void forward_items(PyObject* inner, PyObject* forwarder) {
  getiterfunc get_iter = Py_TYPE(inner)->tp_iter;
  if (!get_iter) return;
  Ref iterator = Ref::steal(get_iter(inner));
  if (!iterator) {
    host::drop_failure();
    return;
  }
  iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
  if (!next) return;
  for (uint64_t i = 0;; ++i) {
    // An interrupt ends the items here and is handed back below, to end
    // the source that delivered this value too.
    if (interrupted(i)) break;
    Ref item = Ref::steal(next(iterator.get()));
    if (!item) break;
    deliver_ignoring_errors(forwarder, item.get());
  }
  host::drop_failure();  // StopIteration or any other failure ends the loop alike
}

Ref op_flat_map(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("flat_map", {host::required("mapper")});
  PyObject* mapper = nullptr;
  if (!sig.parse(args, nargs, kwnames, mapper)) return {};
  return chain(
      self,
      [](Ref downstream, const Ref& mapper) -> ops::Link<> {
        // The inner subscriptions are not kept (one per value would pile
        // up); instead their shared forwarder falls silent once the chain's
        // handle is disposed, so a hot inner source stops reaching the
        // subscriber.
        auto disposed = std::make_shared<std::atomic<bool>>(false);
        Ref forwarder = ops::make_forwarder(std::move(downstream), disposed);
        if (!forwarder) return {};
        DeliverFn deliver(
            [](Ref& mapper, Ref& forwarder, PyObject* value) {
              Ref inner = ops::call1(mapper.get(), value);
              if (!inner) return drop_value();
              if (!surely_not_subscribable(inner.get())) {
                Ref handle = ops::subscribe_other(inner.get(), forwarder.get());
                if (handle) return true;
                host::drop_failure();
              }
              forward_items(inner.get(), forwarder.get());
              return true;
            },
            mapper, std::move(forwarder));
        return {std::move(deliver), {}, std::move(disposed)};
      },
      Ref::borrow(mapper));
}

// scan -------------------------------------------------------------------------

struct ScanState {
  explicit ScanState(Ref initial) : accumulator(std::move(initial)) {}
  // Reported by the one observer that owns this state.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(accumulator.get());
    return 0;
  }
  ops::Serialized<Ref> serial;
  Ref accumulator;  // guarded by `serial`
};

Ref op_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("scan", {host::required("initial"), host::required("scanner")});
  PyObject *initial = nullptr, *scanner = nullptr;
  if (!sig.parse(args, nargs, kwnames, initial, scanner)) return {};
  return chain(
      self,
      [](Ref downstream, const Ref& initial, const Ref& scanner) {
        deliver_ignoring_errors(downstream.get(), initial.get());
        auto state = std::make_shared<ScanState>(initial);
        return DeliverFn(
            [](std::shared_ptr<ScanState>& state, Ref& scanner, Ref& downstream,
               PyObject* value) {
              return host::guarded([&] {
                state->serial.run(Ref::borrow(value), [&](Ref& item) {
                  Ref accumulator = state->accumulator;  // kept alive across the call
                  Ref result = state->serial.updating([&] {
                    return ops::call2(scanner.get(), accumulator.get(), item.get());
                  });
                  if (!result) {
                    host::drop_failure();
                    return;
                  }
                  state->accumulator = result;
                  deliver_ignoring_errors(downstream.get(), result.get());
                });
                return true;
              });
            },
            std::move(state), scanner, std::move(downstream));
      },
      Ref::borrow(initial), Ref::borrow(scanner));
}

// take / skip -------------------------------------------------------------------

Ref take_impl(PyObject* self, uint64_t n) {
  // A known window is replayed without subscribing anything upstream.
  if (const KnownValues& known = upstream_of(self).known) {
    return make_replaying_observable(known.first(n));
  }
  return chain(self, [n](Ref downstream) {
    // The counter is only touched with the interpreter lock held and no
    // Python code runs between its read and its update.
    return DeliverFn(
        [](Ref& downstream, uint64_t& remaining, PyObject* value) {
          if (remaining > 0) {
            --remaining;
            deliver_ignoring_errors(downstream.get(), value);
          }
          return true;
        },
        std::move(downstream), n);
  });
}

Ref op_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("take", {host::required("n")});
  PyObject* n_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, n_obj)) return {};
  uint64_t n = 0;
  if (!host::to_u64(n_obj, "n", n)) return {};
  return take_impl(self, n);
}

Ref op_skip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("skip", {host::required("n")});
  PyObject* n_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, n_obj)) return {};
  uint64_t n = 0;
  if (!host::to_u64(n_obj, "n", n)) return {};
  if (const KnownValues& known = upstream_of(self).known) {
    return make_replaying_observable(known.after(n));
  }
  return chain(self, [n](Ref downstream) {
    // Same locking argument as take's counter.
    return DeliverFn(
        [n](Ref& downstream, uint64_t& seen, PyObject* value) {
          if (seen < n) {
            ++seen;
            return true;
          }
          deliver_ignoring_errors(downstream.get(), value);
          return true;
        },
        std::move(downstream), uint64_t{0});
  });
}

// start_with / do_on_next / debug / default_if_empty ----------------------------------------

Ref op_start_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    return host::raise(PyExc_TypeError, "start_with() takes no keyword arguments");
  }
  // A tuple (our own copy of the arguments) is one reference to report.
  Ref values = Ref::steal(PyTuple_New(nargs));
  if (!values) return {};
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(values.get(), i, Py_NewRef(args[i]));
  return make_observable(SubscribeFn(
      [](Ref& upstream, Ref& values, PyObject* downstream) -> Ref {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.get()); ++i) {
          deliver_ignoring_errors(downstream, PyTuple_GET_ITEM(values.get(), i));
        }
        // Upstream values go straight to the subscriber: no observer in between.
        Ref handle = subscribe_upstream(upstream.get(), downstream);
        if (!handle) return {};
        return chain_handle(std::move(handle));
      },
      Ref::borrow(self), std::move(values)));
}

Ref op_do_on_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("do_on_next", {host::required("action")});
  PyObject* action = nullptr;
  if (!sig.parse(args, nargs, kwnames, action)) return {};
  return chain(
      self,
      [](Ref downstream, const Ref& action) {
        return DeliverFn(
            [](Ref& action, Ref& downstream, PyObject* value) {
              Ref ignored = ops::call1(action.get(), value);
              if (!ignored) host::drop_failure();
              deliver_ignoring_errors(downstream.get(), value);
              return true;
            },
            action, std::move(downstream));
      },
      Ref::borrow(action));
}

// The text of v.__repr__(): empty when it is not a str. False when the call
// raised (the error stays set).
bool repr_text(PyObject* value, std::string& out) {
  static PyObject* repr_name = PyUnicode_InternFromString("__repr__");
  if (!repr_name) return false;
  Ref text = host::park_if_shut_out(
      [&] { return Ref::steal(PyObject_CallMethodNoArgs(value, repr_name)); });
  if (!text) return false;
  out.clear();
  if (!PyUnicode_Check(text.get())) return true;
  // A repr may hold lone surrogates; show them escaped rather than fail.
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  if (!bytes) return false;
  out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

Ref op_debug(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("debug", {host::optional("name")});
  PyObject* name_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, name_obj)) return {};
  std::optional<std::string> given;
  if (!host::to_optional_string(name_obj, "name", given)) return {};
  std::string name = given.value_or("[Observable]");
  host::write_fd(1, name + " subscribed\n");
  return chain(self, [name](Ref downstream) {
    DeliverFn deliver(
        [name](Ref& downstream, PyObject* value) {
          return host::guarded([&] {
            std::string text;
            if (!repr_text(value, text)) return false;
            host::write_fd(1, name + " on_next: " + text + "\n");
            deliver_ignoring_errors(downstream.get(), value);
            return true;
          });
        },
        std::move(downstream));
    auto completed = [name] {
      host::write_fd(1, name + " on_completed\n");
      return true;
    };
    return ops::Link<decltype(completed)>{std::move(deliver), std::move(completed)};
  });
}

Ref op_default_if_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const host::Signature sig("default_if_empty", {host::required("default")});
  PyObject* fallback = nullptr;
  if (!sig.parse(args, nargs, kwnames, fallback)) return {};
  return chain(
      self,
      [](Ref downstream, const Ref& fallback) {
        // Read and written only with the interpreter lock held, never across
        // a Python call.
        auto emitted = std::make_shared<bool>(false);
        auto fill_in = [emitted, downstream, fallback] {
          if (!*emitted) deliver_ignoring_errors(downstream.get(), fallback.get());
          return true;
        };
        DeliverFn deliver(
            [emitted](Ref& downstream, PyObject* value) {
              *emitted = true;
              deliver_ignoring_errors(downstream.get(), value);
              return true;
            },
            std::move(downstream));
        return ops::Link<decltype(fill_in)>{std::move(deliver), std::move(fill_in)};
      },
      Ref::borrow(fallback));
}

// concat / merge ----------------------------------------------------------------

// Both give the upstream's values, then other's for synchronous sources, and
// values in the order they are produced for asynchronous ones.
Ref combine(PyObject* self, const char* name, PyObject* const* args, Py_ssize_t nargs,
            PyObject* kwnames) {
  const host::Signature sig(name, {host::required("other")});
  PyObject* other = nullptr;
  if (!sig.parse(args, nargs, kwnames, other)) return {};
  return make_observable(SubscribeFn(
      [](Ref& upstream, Ref& other, PyObject* downstream) -> Ref {
        Ref first = ops::make_forwarder(Ref::borrow(downstream));
        if (!first) return {};
        Ref first_handle = subscribe_upstream(upstream.get(), first.get());
        if (!first_handle) return {};
        Ref second = ops::make_forwarder(Ref::borrow(downstream));
        if (!second) return {};
        Ref second_handle = ops::subscribe_other(other.get(), second.get());
        if (!second_handle) host::drop_failure();  // an unusable `other` adds nothing
        return chain_handle(std::move(first_handle), std::move(second_handle));
      },
      Ref::borrow(self), Ref::borrow(other)));
}

Ref op_concat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return combine(self, "concat", args, nargs, kwnames);
}

Ref op_merge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return combine(self, "merge", args, nargs, kwnames);
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

Ref ops::take_first(PyObject* self) { return take_impl(self, 1); }

PyMethodDef transform_methods[] = {
    {"map", host::cfunc(host::fastcall<op_map>), kMethod,
     "map($self, mapper)\n--\n\nEach value replaced by mapper(value)."},
    {"filter", host::cfunc(host::fastcall<op_filter>), kMethod,
     "filter($self, predicate)\n--\n\nThe values for which predicate returns True."},
    {"flat_map", host::cfunc(host::fastcall<op_flat_map>), kMethod,
     "flat_map($self, mapper)\n--\n\n"
     "The values of each stream or iterable that mapper returns for a value."},
    {"scan", host::cfunc(host::fastcall<op_scan>), kMethod,
     "scan($self, initial, scanner)\n--\n\n"
     "initial, then each running result of scanner(accumulator, value)."},
    {"take", host::cfunc(host::fastcall<op_take>), kMethod,
     "take($self, n)\n--\n\nThe first n values."},
    {"skip", host::cfunc(host::fastcall<op_skip>), kMethod,
     "skip($self, n)\n--\n\nEvery value after the first n."},
    {"start_with", host::cfunc(host::fastcall<op_start_with>), kMethod,
     "start_with($self, *values)\n--\n\nThe given values, then the stream's own."},
    {"do_on_next", host::cfunc(host::fastcall<op_do_on_next>), kMethod,
     "do_on_next($self, action)\n--\n\nCalls action(value) for each value and passes it on."},
    {"debug", host::cfunc(host::fastcall<op_debug>), kMethod,
     "debug($self, name=None)\n--\n\nPrints each value's repr to standard output and passes it on."},
    {"default_if_empty", host::cfunc(host::fastcall<op_default_if_empty>), kMethod,
     "default_if_empty($self, default)\n--\n\n"
     "The stream's values, or default when none arrived during subscription."},
    {"concat", host::cfunc(host::fastcall<op_concat>), kMethod,
     "concat($self, other)\n--\n\nThe stream's values, then other's."},
    {"merge", host::cfunc(host::fastcall<op_merge>), kMethod,
     "merge($self, other)\n--\n\nThe values of both streams as they arrive."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace core
