// Event-stream operators of Observable.
//
// event_rate and throttle_events build their state when the operator is
// called, so every subscription of the returned Observable shares one window
// or one table. That state is held across the downstream call, so each runs
// its steps through a Serialized gate (see operator_support.hpp).
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"
#include "../platform/clock.hpp"
#include "observable.hpp"
#include "operator_support.hpp"

namespace core {
namespace {

using host::Ref;
using ops::chain;

// The window and the table are shared by every subscription and by the
// Observable, so no one owner may report what they hold: the downstream
// observers queued in a gate (only while a delivery runs) and the values
// throttle_events remembers (only for `duration`).

// event_rate ----------------------------------------------------------------------

struct RateItem {
  Ref downstream;  // the subscription the event arrived on
  double time;     // when it arrived
};

// The newest `window` arrival times, in a ring reserved up front.
struct RateState {
  explicit RateState(uint64_t window_size) : window(window_size) {
    if (window_size > times.max_size()) throw std::bad_alloc();
    times.reserve(static_cast<size_t>(window_size));
  }

  void step(RateItem& item) {
    if (window == 0) return;
    if (times.size() < window) {
      times.push_back(item.time);
    } else {
      times[oldest] = item.time;
      oldest = (oldest + 1) % times.size();
    }
    const size_t count = times.size();
    if (count < 2) return;
    const double span = item.time - times[oldest];
    if (!(span > 0)) return;
    Ref rate = host::from_f64(static_cast<double>(count - 1) / span);
    if (!rate) {
      host::drop_failure();
      return;
    }
    deliver_ignoring_errors(item.downstream.get(), rate.get());
  }

  ops::Serialized<RateItem> serial;
  const uint64_t window;
  std::vector<double> times;  // guarded by `serial`
  size_t oldest = 0;          // index of the oldest time once the ring is full
};

Ref op_event_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("event_rate", {host::required("window_size")});
  PyObject* size_obj = nullptr;
  if (!sig.parse(args, nargs, kwnames, size_obj)) return {};
  uint64_t window_size = 0;
  if (!host::to_u64(size_obj, "window_size", window_size)) return {};
  auto state = std::make_shared<RateState>(window_size);
  return chain(self, [state](Ref downstream) {
    return DeliverFn(
        [state](Ref& downstream, PyObject*) {
          return host::guarded([&] {
            RateItem item{downstream, platform::epoch_seconds()};
            state->serial.run(std::move(item), [&](RateItem& next) { state->step(next); });
            return true;
          });
        },
        std::move(downstream));
  });
}

// throttle_events --------------------------------------------------------------------

struct ThrottleItem {
  Ref downstream;
  Ref value;
  double now;
};

// The last time each value object was let through, keyed by identity. Each
// entry keeps its object alive, so its address cannot be taken over by a new
// object while the entry exists, and entries are forgotten once they no
// longer throttle anything, so the table stays as small as the set of values
// that passed within the last `duration`.
struct ThrottleState {
  struct Passed {
    Ref value;
    double at;
  };

  explicit ThrottleState(double d) : duration(d) {}

  void forget_expired(double now) {
    while (!passes.empty() && duration <= now - passes.front().second) {
      auto [key, at] = passes.front();
      passes.pop_front();
      auto entry = table.find(key);
      // A later pass of the same object replaced this one: keep it.
      if (entry != table.end() && entry->second.at == at) {
        Ref dropped = std::move(entry->second.value);
        table.erase(entry);
        // `dropped` goes last, inside an update span: its destructor may run
        // Python code that delivers here again, and that value must wait its
        // turn behind the one whose step is sweeping.
        serial.updating([&] { dropped.reset(); });
      }
    }
  }

  void step(ThrottleItem& item) {
    forget_expired(item.now);
    PyObject* key = item.value.get();
    auto entry = table.find(key);
    const double last = entry == table.end() ? 0.0 : entry->second.at;
    if (!(duration <= item.now - last)) return;
    if (entry == table.end()) {
      table.emplace(key, Passed{item.value, item.now});
    } else {
      entry->second.at = item.now;
    }
    passes.emplace_back(key, item.now);
    deliver_ignoring_errors(item.downstream.get(), key);
  }

  ops::Serialized<ThrottleItem> serial;
  const double duration;
  std::unordered_map<PyObject*, Passed> table;     // guarded by `serial`
  std::deque<std::pair<PyObject*, double>> passes;  // oldest first; guarded by `serial`
};

Ref op_throttle_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  static const host::Signature sig("throttle_events",
                                   {host::required("duration"), host::optional("get_key")});
  PyObject *duration_obj = nullptr, *get_key = nullptr;
  if (!sig.parse(args, nargs, kwnames, duration_obj, get_key)) return {};
  double duration = 0;
  if (!host::to_f64(duration_obj, "duration", duration)) return {};
  // get_key is accepted for callers that pass it; values are told apart by
  // identity only.
  auto state = std::make_shared<ThrottleState>(duration);
  return chain(self, [state](Ref downstream) {
    return DeliverFn(
        [state](Ref& downstream, PyObject* value) {
          return host::guarded([&] {
            ThrottleItem item{downstream, Ref::borrow(value), platform::epoch_seconds()};
            state->serial.run(std::move(item), [&](ThrottleItem& next) { state->step(next); });
            return true;
          });
        },
        std::move(downstream));
  });
}

// filter_by_event_type ----------------------------------------------------------------

Ref op_filter_by_event_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const host::Signature sig("filter_by_event_type", {host::required("event_type")});
  PyObject* event_type = nullptr;
  if (!sig.parse(args, nargs, kwnames, event_type)) return {};
  static PyObject* method_name = PyUnicode_InternFromString("event_type");
  if (!method_name) return {};
  return chain(
      self,
      [](Ref downstream, const Ref& event_type) {
        return DeliverFn(
            [](Ref& event_type, Ref& downstream, PyObject* value) {
              // A method call: an event_type that is a plain attribute fails here.
              Ref kind = host::park_if_shut_out(
                  [&] { return Ref::steal(PyObject_CallMethodNoArgs(value, method_name)); });
              if (!kind) return ops::drop_value();
              Ref equal = Ref::steal(PyObject_RichCompare(kind.get(), event_type.get(), Py_EQ));
              if (!equal) return ops::drop_value();
              int truth = PyObject_IsTrue(equal.get());
              if (truth < 0) return ops::drop_value();
              if (truth == 1) deliver_ignoring_errors(downstream.get(), value);
              return true;
            },
            event_type, std::move(downstream));
      },
      Ref::borrow(event_type));
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

PyMethodDef event_methods[] = {
    {"event_rate", host::cfunc(host::fastcall<op_event_rate>), kMethod,
     "event_rate($self, window_size)\n--\n\n"
     "Events per second over the last window_size arrivals, one rate per arrival."},
    {"throttle_events", host::cfunc(host::fastcall<op_throttle_events>), kMethod,
     "throttle_events($self, duration, get_key=None)\n--\n\n"
     "Lets the same value object through at most once per duration seconds."},
    {"filter_by_event_type", host::cfunc(host::fastcall<op_filter_by_event_type>), kMethod,
     "filter_by_event_type($self, event_type)\n--\n\n"
     "The values whose event_type() equals event_type."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace core
