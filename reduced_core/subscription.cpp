// PySubscription: the Python handle around a subscription record.
#include "../host/args.hpp"
#include "../host/gil.hpp"
#include "../host/types.hpp"
#include "stream.hpp"

namespace brooklet {

// Gives SubscriptionRecord its dispose and is_disposed, and wraps a shared record in the
// PySubscription Python type. dispose moves the pending action out under the record's mutex and
// runs it after unlocking, so repeated calls hand the action to at most one caller. is_disposed
// reports whether an action is still held. make_subscription boxes a record made elsewhere, such
// as a subject's teardown, while constructing PySubscription from Python gives a fresh record with
// no action, already disposed.
void SubscriptionRecord::dispose() {
  Action action;
  {
    host::LockHoldingGil lock(mutex_);
    action = std::move(action_);
    // A moved-from std::function is left in an unspecified state, so the explicit reset is what
    // makes is_disposed true and lets a second dispose find nothing.
    action_ = nullptr;
  }
  if (action) action();
}

bool SubscriptionRecord::is_disposed() const {
  host::LockHoldingGil lock(mutex_);
  return !action_;
}

namespace {

using host::Ref;

struct SubscriptionState {
  RecordPtr record;
};

SubscriptionRecord& record_of(PyObject* self) {
  return *host::native<SubscriptionState>(self).record;
}

Ref subscription_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!host::no_arguments("PySubscription", args, kwargs)) return {};
  return host::make_boxed<SubscriptionState>(
      type, SubscriptionState{std::make_shared<SubscriptionRecord>()});
}

Ref subscription_dispose(PyObject* self) {
  record_of(self).dispose();
  return Ref::none();
}

Ref subscription_is_disposed(PyObject* self) {
  return Ref::boolean(record_of(self).is_disposed());
}

PyMethodDef subscription_methods[] = {
    {"dispose", host::cfunc(host::noargs<subscription_dispose>), METH_NOARGS,
     "dispose($self)\n--\n\nRuns the teardown action, if one is pending; later calls do nothing."},
    {"is_disposed", host::cfunc(host::noargs<subscription_is_disposed>), METH_NOARGS,
     "is_disposed($self)\n--\n\nTrue when no teardown action is pending."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot subscription_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<subscription_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<SubscriptionState>)},
    {Py_tp_methods, subscription_methods},
    {Py_tp_doc, const_cast<char*>("PySubscription()\n--\n\nA disposable subscription handle.")},
    {0, nullptr},
};

PyType_Spec subscription_spec = {
    "brooklet.PySubscription",
    sizeof(host::Boxed<SubscriptionState>),
    0,
    Py_TPFLAGS_DEFAULT,
    subscription_slots,
};

host::LazyType subscription_lazy(&subscription_spec);

}  // namespace

PyTypeObject* subscription_type() { return subscription_lazy.get(); }

// The record stays shared: disposing through this handle or any other holder runs the same single
// action.
Ref make_subscription(RecordPtr record) {
  return host::make_boxed<SubscriptionState>(subscription_type(),
                                             SubscriptionState{std::move(record)});
}

}  // namespace brooklet
