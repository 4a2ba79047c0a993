// Subscription: a once-only disposable handle.
#include "../../host/args.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"
#include "observable.hpp"

namespace core {
namespace {

using host::Ref;

// The disposed flag can be shared: a subject's Registration holds the same one, so flipping it
// here stops delivery there.
struct SubscriptionState {
  DisposedFlag disposed;
  // Run by the first dispose() and dropped then: it is never needed again,
  // and what it holds (upstream handles) may keep a cycle alive.
  DisposeAction on_dispose;
};

SubscriptionState& state_of(PyObject* self) { return host::native<SubscriptionState>(self); }

// A handle made from Python has its own flag and no action, so dispose() only flips the flag.
Ref subscription_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!host::no_arguments("Subscription", args, kwargs)) return {};
  return host::make_boxed<SubscriptionState>(
      type, SubscriptionState{std::make_shared<std::atomic<bool>>(false), DisposeAction()});
}

Ref subscription_dispose(PyObject* self) {
  SubscriptionState& state = state_of(self);
  // The exchange lets exactly one caller see false, so the action runs at most once, even if
  // dispose is called again or concurrently.
  bool was_disposed = state.disposed->exchange(true, std::memory_order_seq_cst);
  if (!was_disposed && state.on_dispose) {
    // Moved out and the field nulled before running, so a dispose re-entered from the action finds
    // nothing; the captures are released when action leaves scope.
    DisposeAction action = std::move(state.on_dispose);
    state.on_dispose = nullptr;
    action();
  }
  return Ref::none();
}

Ref subscription_is_disposed(PyObject* self) {
  // True from the moment any holder of the shared flag sets it, not only after this handle's own
  // dispose().
  return Ref::boolean(state_of(self).disposed->load(std::memory_order_seq_cst));
}

PyMethodDef subscription_methods[] = {
    {"dispose", host::cfunc(host::noargs<subscription_dispose>), METH_NOARGS,
     "dispose($self)\n--\n\nStops the subscription; later calls do nothing."},
    {"is_disposed", host::cfunc(host::noargs<subscription_is_disposed>),
     METH_NOARGS, "is_disposed($self)\n--\n\nTrue once dispose() has been called."},
    {nullptr, nullptr, 0, nullptr},
};

int subscription_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // Only the action can hold Python references; the flag holds none.
  return state_of(self).on_dispose.traverse(visit, arg);
}

int subscription_clear(PyObject* self) {
  // A cleared handle still disposes (sets its flag); only its action, which
  // would have reached the collected upstream, is gone.
  DisposeAction dropped = std::move(state_of(self).on_dispose);
  state_of(self).on_dispose = nullptr;
  return 0;
}

PyType_Slot subscription_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<subscription_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<SubscriptionState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(subscription_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(subscription_clear)},
    {Py_tp_methods, subscription_methods},
    {Py_tp_doc, const_cast<char*>("Subscription()\n--\n\nA disposable subscription handle.")},
    {0, nullptr},
};

PyType_Spec subscription_spec = {
    "tidewire.Subscription",
    sizeof(host::Boxed<SubscriptionState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    subscription_slots,
};

host::LazyType subscription_lazy(&subscription_spec);

}  // namespace

PyTypeObject* subscription_type() { return subscription_lazy.get(); }

Ref make_subscription(DisposedFlag disposed, DisposeAction on_dispose) {
  // A null flag gets a fresh, unset one, so callers may omit it.
  if (!disposed) disposed = std::make_shared<std::atomic<bool>>(false);
  return host::make_boxed<SubscriptionState>(
      subscription_type(), SubscriptionState{std::move(disposed), std::move(on_dispose)});
}

bool is_subscription(PyObject* obj) {
  PyTypeObject* type = subscription_type();
  // If the type cannot be created, the pending error is dropped and false is returned rather than
  // raised.
  if (!type) {
    host::drop_failure();
    return false;
  }
  return PyObject_TypeCheck(obj, type);
}

void dispose_quietly(PyObject* handle) {
  // None and null mean there is no handle. Any object with a dispose method works, since it is
  // called through Python; a failure is swallowed.
  if (!handle || handle == Py_None) return;
  Ref result = host::park_if_shut_out(
      [&] { return Ref::steal(PyObject_CallMethod(handle, "dispose", nullptr)); });
  if (!result) host::drop_failure();
}

}  // namespace core
