// KeyObserver: routes each KeyData to on_press / on_release and on_any.
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/types.hpp"
#include "observer.hpp"
#include "observer_support.hpp"
#include "py_util.hpp"
#include "types.hpp"

namespace keyboard_mouse {
namespace {

// Callbacks are fixed at construction and shared, read-only, by every
// observer object made from the same observer (subscribe, attach). Being
// immutable they need no lock, so a callback may re-enter the observer or
// another thread may drive it without anything blocking.
struct KeyCallbacks {
  Ref on_press, on_release, on_hold, on_any, on_hotkey, on_error, on_completed;
};

// Each callback is one reference however many observer objects share it, so
// only the observer the constructor built (the origin) reports the callbacks
// to the cycle collector and drops them when cleared; the observers made from
// it hold and report the origin instead. The subscription slot holds what a
// subject's subscribe returned, shared the same way; it is not reported.
struct KeyObserverState {
  std::shared_ptr<const KeyCallbacks> callbacks;  // null once cleared
  std::shared_ptr<SubscriptionSlot> subscription;
  Ref origin;  // null in the origin itself
};

int visit_callbacks(const KeyCallbacks& c, visitproc visit, void* arg) {
  for (const Ref* r : {&c.on_press, &c.on_release, &c.on_hold, &c.on_any, &c.on_hotkey,
                       &c.on_error, &c.on_completed}) {
    Py_VISIT(r->get());
  }
  return 0;
}

// KeyObserver ---------------------------------------------------------------------------

KeyObserverState& key_state(PyObject* self) { return host::native<KeyObserverState>(self); }

host::LazyType& key_observer_lazy();

Ref key_observer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "KeyObserver", {host::optional("on_press"), host::optional("on_release"),
                      host::optional("on_hold"), host::optional("on_any"),
                      host::optional("on_hotkey"), host::optional("on_error"),
                      host::optional("on_completed")});
  PyObject* slots[7] = {};
  if (!sig.parse_tuple(args, kwargs, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5],
                       slots[6])) {
    return {};
  }
  auto callbacks = std::make_shared<const KeyCallbacks>(KeyCallbacks{
      optional_callback(slots[0]), optional_callback(slots[1]), optional_callback(slots[2]),
      optional_callback(slots[3]), optional_callback(slots[4]), optional_callback(slots[5]),
      optional_callback(slots[6])});
  return host::make_boxed<KeyObserverState>(
      type, KeyObserverState{std::move(callbacks), std::make_shared<SubscriptionSlot>(), Ref()});
}

Ref key_observer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("__call__", {host::required("fd")});
  PyObject* fd = nullptr;
  if (!sig.parse_tuple(args, kwargs, fd)) return {};
  const KeyRecord* record = as_key_data(fd);
  if (!record) {
    host::cannot_convert("fd", fd, "KeyData");
    return {};
  }
  // Keep the callbacks alive for the whole call, whatever the callbacks do.
  std::shared_ptr<const KeyCallbacks> held = key_state(self).callbacks;
  const KeyCallbacks& cb = callbacks_of(held);
  // Only is_press decides; the record's event_type plays no part.
  source_support::route<source_support::CatchAll::last>(
      record->is_press ? cb.on_press : cb.on_release, cb.on_any, fd);
  return Ref::none();
}

Ref key_observer_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  Ref subject = parse_subject(args, nargs, kwnames, "subscribe");
  if (!subject) return {};
  KeyObserverState& state = key_state(self);
  std::shared_ptr<const KeyCallbacks> held = state.callbacks;
  Ref copy = host::make_boxed<KeyObserverState>(
      key_observer_lazy().get(),
      KeyObserverState{held, std::make_shared<SubscriptionSlot>(), origin_of<KeyObserverState>(self)});
  if (!copy) return {};
  return subscribe_with(subject.get(), std::move(copy), key_observer_wrappers,
                        callbacks_of(held).on_error, callbacks_of(held).on_completed,
                        *state.subscription);
}

Ref key_observer_attach(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  if (!key_observer_subscribe(self, args, nargs, kwnames)) return {};
  KeyObserverState& state = key_state(self);
  return host::make_boxed<KeyObserverState>(
      key_observer_lazy().get(),
      KeyObserverState{state.callbacks, state.subscription, origin_of<KeyObserverState>(self)});
}

Ref key_observer_unsubscribe(PyObject* self) {
  if (!dispose_slot(*key_state(self).subscription)) return {};
  return Ref::none();
}

Ref key_observer_is_subscribed(PyObject* self) {
  return Ref::boolean(key_state(self).subscription->holds());
}

Ref key_observer_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_exit(args, nargs, kwnames) || !key_observer_unsubscribe(self)) return {};
  return Ref::boolean(false);
}

PyMethodDef key_observer_methods[] = {
    {"subscribe", host::cfunc(host::fastcall<key_observer_subscribe>), kFast,
     "subscribe($self, subject)\n--\n\n订阅主题（通常是 KeyboardDispatcher 或类似对象）"},
    {"attach", host::cfunc(host::fastcall<key_observer_attach>), kFast,
     "attach($self, subject)\n--\n\n链式订阅：订阅后返回 self"},
    {"unsubscribe", host::cfunc(host::noargs<key_observer_unsubscribe>), METH_NOARGS,
     "unsubscribe($self)\n--\n\n退订：释放订阅"},
    {"__enter__", host::cfunc(host::noargs<observer_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nContext manager 入口"},
    {"__exit__", host::cfunc(host::fastcall<key_observer_exit>), kFast,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nContext manager 出口"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef key_observer_getset[] = {
    {"is_subscribed", host::getter<key_observer_is_subscribed>, nullptr,
     const_cast<char*>("是否已订阅"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot key_observer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<key_observer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<KeyObserverState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(observer_traverse<KeyObserverState>)},
    {Py_tp_clear, reinterpret_cast<void*>(observer_clear<KeyObserverState>)},
    {Py_tp_call, reinterpret_cast<void*>(host::varargs<key_observer_call>)},
    {Py_tp_methods, key_observer_methods},
    {Py_tp_getset, key_observer_getset},
    {Py_tp_doc, const_cast<char*>("KeyObserver(on_press=None, on_release=None, on_hold=None, "
                                  "on_any=None, on_hotkey=None, on_error=None, "
                                  "on_completed=None)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec key_observer_spec = {"tidewire.KeyObserver", sizeof(host::Boxed<KeyObserverState>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, key_observer_slots};
host::LazyType& key_observer_lazy() {
  static host::LazyType lazy(&key_observer_spec);
  return lazy;
}

}  // namespace

PyTypeObject* key_observer_type() { return key_observer_lazy().get(); }

}  // namespace keyboard_mouse
