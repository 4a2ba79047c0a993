#include "observer.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "../../host/args.hpp"
#include "../../host/gil.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/quiet_call.hpp"
#include "../../host/types.hpp"
#include "py_util.hpp"
#include "types.hpp"

namespace keyboard_mouse {
namespace {

using host::Ref;
using Point = std::pair<int32_t, int32_t>;

// Callbacks are fixed at construction and shared, read-only, by every
// observer object made from the same observer (subscribe, attach). Being
// immutable they need no lock, so a callback may re-enter the observer or
// another thread may drive it without anything blocking.
struct KeyCallbacks {
  Ref on_press, on_release, on_hold, on_any, on_hotkey, on_error, on_completed;
};

struct MouseCallbacks {
  Ref on_move, on_left_down, on_left_up, on_right_down, on_right_up, on_middle_down,
      on_middle_up, on_scroll, on_drag, on_click, on_any, on_error, on_completed;
};

// The last subscription made by subscribe/attach. The mutex is held only to
// swap the reference; the old one is released after unlocking, since
// releasing it may run Python code.
struct SubscriptionSlot {
  host::Mutex mutex;
  Ref subscription;

  Ref take() {
    host::LockHoldingGil lock(mutex);
    return std::exchange(subscription, Ref());
  }
  void put(Ref value) {
    Ref old;
    {
      host::LockHoldingGil lock(mutex);
      old = std::exchange(subscription, std::move(value));
    }
  }
  bool holds() {
    host::LockHoldingGil lock(mutex);
    return static_cast<bool>(subscription);
  }
};

// Click detection and drag tracking. Plain values under a short lock that is
// never held while a callback runs.
struct MouseTracking {
  host::Mutex mutex;
  std::optional<Point> press_position;
  bool left_pressed = false;
  std::optional<Point> last_position;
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

struct MouseObserverState {
  std::shared_ptr<const MouseCallbacks> callbacks;  // null once cleared
  std::shared_ptr<SubscriptionSlot> subscription;
  std::shared_ptr<MouseTracking> tracking;
  Ref origin;  // null in the origin itself
};

// The callbacks of an observer, none at all once the collector cleared them.
template <class Callbacks>
const Callbacks& callbacks_of(const std::shared_ptr<const Callbacks>& held) {
  static const Callbacks none{};
  return held ? *held : none;
}

template <class State>
Ref origin_of(PyObject* self) {
  const Ref& origin = host::native<State>(self).origin;
  return Ref::borrow(origin ? origin.get() : self);
}

int visit_callbacks(const KeyCallbacks& c, visitproc visit, void* arg) {
  for (const Ref* r : {&c.on_press, &c.on_release, &c.on_hold, &c.on_any, &c.on_hotkey,
                       &c.on_error, &c.on_completed}) {
    Py_VISIT(r->get());
  }
  return 0;
}

int visit_callbacks(const MouseCallbacks& c, visitproc visit, void* arg) {
  for (const Ref* r : {&c.on_move, &c.on_left_down, &c.on_left_up, &c.on_right_down,
                       &c.on_right_up, &c.on_middle_down, &c.on_middle_up, &c.on_scroll,
                       &c.on_drag, &c.on_click, &c.on_any, &c.on_error, &c.on_completed}) {
    Py_VISIT(r->get());
  }
  return 0;
}

template <class State>
int observer_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const State& state = host::native<State>(self);
  if (state.origin) {
    Py_VISIT(state.origin.get());
    return 0;
  }
  return state.callbacks ? visit_callbacks(*state.callbacks, visit, arg) : 0;
}

template <class State>
int observer_clear(PyObject* self) {
  State& state = host::native<State>(self);
  // Moved out first: releasing them may run code that calls this observer.
  auto callbacks = std::move(state.callbacks);
  Ref origin = std::move(state.origin);
  state.callbacks = nullptr;
  return 0;
}


// A callback: absent (null or None) callbacks are skipped; results and
// exceptions are discarded.
void fire(const Ref& callback, PyObject* value) {
  if (callback && callback.get() != Py_None) host::call_dropping_failure(callback.get(), value);
}

Ref optional_callback(PyObject* obj) {
  return obj && obj != Py_None ? Ref::borrow(obj) : Ref();
}

// Wrappers ----------------------------------------------------------------------------

struct WrapperState {
  Ref target;  // an observer object, or the on_error / on_completed callback
};

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(host::native<WrapperState>(self).target.get());
  return 0;
}

int wrapper_clear(PyObject* self) {
  Ref target = std::move(host::native<WrapperState>(self).target);
  return 0;
}

// KeyObserverWrapper / MouseObserverWrapper: call the observer's __call__ as
// a Python method and swallow whatever it raises.
template <const char* Arg>
Ref observer_wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("__call__", {host::required(Arg)});
  PyObject* record = nullptr;
  if (!sig.parse_tuple(args, kwargs, record)) return {};
  Ref target = host::native<WrapperState>(self).target;
  if (!target) return Ref::none();  // cleared by the collector
  Ref result = call_method(target.get(), "__call__", record);
  if (!result) PyErr_Clear();
  return Ref::none();
}

Ref error_wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("__call__", {host::required("err")});
  PyObject* err = nullptr;
  if (!sig.parse_tuple(args, kwargs, err)) return {};
  fire(host::native<WrapperState>(self).target, err);
  return Ref::none();
}

Ref completed_wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!host::no_arguments("__call__", args, kwargs)) return {};
  fire(host::native<WrapperState>(self).target, Py_None);
  return Ref::none();
}

constexpr char kFd[] = "fd";
constexpr char kMd[] = "md";

#define WRAPPER_TYPE(ident, call, doc)                                                       \
  PyType_Slot ident##_slots[] = {                                                            \
      {Py_tp_new, reinterpret_cast<void*>(host::no_constructor)},                            \
      {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<WrapperState>)},         \
      {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},                           \
      {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},                                 \
      {Py_tp_call, reinterpret_cast<void*>(host::varargs<call>)},                            \
      {Py_tp_doc, const_cast<char*>(doc)},                                                   \
      {0, nullptr},                                                                          \
  };                                                                                         \
  PyType_Spec ident##_spec = {"tidewire." #ident, sizeof(host::Boxed<WrapperState>), 0,      \
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, ident##_slots};       \
  host::LazyType ident##_lazy(&ident##_spec);

WRAPPER_TYPE(KeyObserverWrapper, observer_wrapper_call<kFd>,
             "Hands each record to a KeyObserver.")
WRAPPER_TYPE(KeyObserverErrorWrapper, error_wrapper_call, "Hands an error to on_error.")
WRAPPER_TYPE(KeyObserverCompletedWrapper, completed_wrapper_call, "Calls on_completed with None.")
WRAPPER_TYPE(MouseObserverWrapper, observer_wrapper_call<kMd>,
             "Hands each record to a MouseObserver.")
WRAPPER_TYPE(MouseObserverErrorWrapper, error_wrapper_call, "Hands an error to on_error.")
WRAPPER_TYPE(MouseObserverCompletedWrapper, completed_wrapper_call,
             "Calls on_completed with None.")
#undef WRAPPER_TYPE

Ref make_wrapper(host::LazyType& type, Ref target) {
  return host::make_boxed<WrapperState>(type.get(), WrapperState{std::move(target)});
}

// subscribe(subject), shared by both observers: `copy` is the new observer
// object handed to the subject inside the wrapper.
Ref subscribe_with(PyObject* subject, Ref wrapper, host::LazyType& error_type,
                   host::LazyType& completed_type, const Ref& on_error, const Ref& on_completed,
                   SubscriptionSlot& slot) {
  if (!wrapper) return {};
  Ref error_wrapper, completed_wrapper;
  if (on_error) {
    error_wrapper = make_wrapper(error_type, on_error);
    if (!error_wrapper) return {};
  }
  if (on_completed) {
    completed_wrapper = make_wrapper(completed_type, on_completed);
    if (!completed_wrapper) return {};
  }
  // on_completed alone is not handed over: the subject's second position is
  // on_error, and a subject that takes only on_next keeps working.
  Ref result;
  if (error_wrapper && completed_wrapper) {
    result = call_method(subject, "subscribe", wrapper.get(), error_wrapper.get(),
                         completed_wrapper.get());
  } else if (error_wrapper) {
    result = call_method(subject, "subscribe", wrapper.get(), error_wrapper.get());
  } else {
    result = call_method(subject, "subscribe", wrapper.get());
  }
  if (!result) return {};
  // A subscription already stored is replaced without being disposed.
  slot.put(result);
  return result;
}

Ref parse_subject(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const char* function) {
  const host::Signature sig(function, {host::required("subject")});
  PyObject* subject = nullptr;
  if (!sig.parse(args, nargs, kwnames, subject)) return {};
  return Ref::borrow(subject);
}

bool parse_exit(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("__exit__", {host::required("_exc_type"),
                                                host::required("_exc_val"),
                                                host::required("_exc_tb")});
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  return sig.parse(args, nargs, kwnames, type, value, tb);
}

// Takes the stored subscription out and disposes it; an error of dispose()
// propagates, with the slot already empty.
bool dispose_slot(SubscriptionSlot& slot) {
  Ref subscription = slot.take();
  if (!subscription) return true;
  return static_cast<bool>(call_method(subscription.get(), "dispose"));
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
  fire(record->is_press ? cb.on_press : cb.on_release, fd);
  fire(cb.on_any, fd);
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
  return subscribe_with(subject.get(), make_wrapper(KeyObserverWrapper_lazy, copy),
                        KeyObserverErrorWrapper_lazy, KeyObserverCompletedWrapper_lazy,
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

Ref observer_enter(PyObject* self) { return Ref::borrow(self); }

Ref key_observer_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_exit(args, nargs, kwnames) || !key_observer_unsubscribe(self)) return {};
  return Ref::boolean(false);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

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

// MouseObserver -------------------------------------------------------------------------

MouseObserverState& mouse_state(PyObject* self) { return host::native<MouseObserverState>(self); }

host::LazyType& mouse_observer_lazy();

Ref mouse_observer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(
      "MouseObserver",
      {host::optional("on_move"), host::optional("on_left_down"), host::optional("on_left_up"),
       host::optional("on_right_down"), host::optional("on_right_up"),
       host::optional("on_middle_down"), host::optional("on_middle_up"),
       host::optional("on_scroll"), host::optional("on_drag"), host::optional("on_click"),
       host::optional("on_any"), host::optional("on_error"), host::optional("on_completed")});
  PyObject* s[13] = {};
  if (!sig.parse_tuple(args, kwargs, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9],
                       s[10], s[11], s[12])) {
    return {};
  }
  auto callbacks = std::make_shared<const MouseCallbacks>(MouseCallbacks{
      optional_callback(s[0]), optional_callback(s[1]), optional_callback(s[2]),
      optional_callback(s[3]), optional_callback(s[4]), optional_callback(s[5]),
      optional_callback(s[6]), optional_callback(s[7]), optional_callback(s[8]),
      optional_callback(s[9]), optional_callback(s[10]), optional_callback(s[11]),
      optional_callback(s[12])});
  return host::make_boxed<MouseObserverState>(
      type, MouseObserverState{std::move(callbacks), std::make_shared<SubscriptionSlot>(),
                               std::make_shared<MouseTracking>(), Ref()});
}

const MouseRecord* parse_md(PyObject* md) {
  const MouseRecord* record = as_mouse_data(md);
  if (!record) host::cannot_convert("md", md, "MouseData");
  return record;
}

// Within 2 pixels each way of where the left button went down.
bool is_click(Point pressed, int32_t x, int32_t y) {
  return std::llabs(static_cast<long long>(x) - pressed.first) < 3 &&
         std::llabs(static_cast<long long>(y) - pressed.second) < 3;
}

Ref mouse_observer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig("__call__", {host::required("md")});
  PyObject* md = nullptr;
  if (!sig.parse_tuple(args, kwargs, md)) return {};
  const MouseRecord* record = parse_md(md);
  if (!record) return {};
  const int32_t x = record->x, y = record->y;
  const uint8_t kind = record->event_type;
  MouseObserverState& state = mouse_state(self);
  std::shared_ptr<const MouseCallbacks> held = state.callbacks;
  const MouseCallbacks& cb = callbacks_of(held);
  std::shared_ptr<MouseTracking> tracking = state.tracking;
  switch (kind) {
    case 0: fire(cb.on_move, md); break;
    case 1: {
      fire(cb.on_left_down, md);
      host::LockHoldingGil lock(tracking->mutex);
      tracking->press_position = Point{x, y};
      tracking->left_pressed = true;
      tracking->last_position = Point{x, y};
      break;
    }
    case 2: {
      fire(cb.on_left_up, md);
      std::optional<Point> pressed;
      {
        host::LockHoldingGil lock(tracking->mutex);
        pressed = std::exchange(tracking->press_position, std::nullopt);
      }
      if (pressed && is_click(*pressed, x, y)) fire(cb.on_click, md);
      host::LockHoldingGil lock(tracking->mutex);
      tracking->left_pressed = false;
      break;
    }
    case 3: fire(cb.on_right_down, md); break;
    case 4: fire(cb.on_right_up, md); break;
    case 5: fire(cb.on_middle_down, md); break;
    case 6: fire(cb.on_middle_up, md); break;
    case 7: fire(cb.on_scroll, md); break;
    case 8: fire(cb.on_drag, md); break;
    default: break;
  }
  fire(cb.on_any, md);
  return Ref::none();
}

Ref mouse_handle_drag_move(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const host::Signature sig("_handle_drag_move", {host::required("md")});
  PyObject* md = nullptr;
  if (!sig.parse(args, nargs, kwnames, md)) return {};
  const MouseRecord* record = parse_md(md);
  if (!record) return {};
  const int32_t x = record->x, y = record->y;
  MouseObserverState& state = mouse_state(self);
  std::shared_ptr<MouseTracking> tracking = state.tracking;
  std::optional<Point> last;
  {
    host::LockHoldingGil lock(tracking->mutex);
    if (!tracking->left_pressed) return Ref::none();
    last = std::exchange(tracking->last_position, std::nullopt);
  }
  std::shared_ptr<const MouseCallbacks> held = state.callbacks;
  const MouseCallbacks& cb = callbacks_of(held);
  if (last && cb.on_drag) {
    Ref move = Ref::steal(Py_BuildValue("(iiii)", last->first, last->second, x, y));
    if (!move) return {};
    fire(cb.on_drag, move.get());
  }
  host::LockHoldingGil lock(tracking->mutex);
  tracking->last_position = Point{x, y};
  return Ref::none();
}

Ref mouse_observer_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Ref subject = parse_subject(args, nargs, kwnames, "subscribe");
  if (!subject) return {};
  MouseObserverState& state = mouse_state(self);
  std::shared_ptr<const MouseCallbacks> held = state.callbacks;
  Ref copy = host::make_boxed<MouseObserverState>(
      mouse_observer_lazy().get(),
      MouseObserverState{held, std::make_shared<SubscriptionSlot>(), state.tracking,
                         origin_of<MouseObserverState>(self)});
  if (!copy) return {};
  return subscribe_with(subject.get(), make_wrapper(MouseObserverWrapper_lazy, copy),
                        MouseObserverErrorWrapper_lazy, MouseObserverCompletedWrapper_lazy,
                        callbacks_of(held).on_error, callbacks_of(held).on_completed,
                        *state.subscription);
}

Ref mouse_observer_attach(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  if (!mouse_observer_subscribe(self, args, nargs, kwnames)) return {};
  MouseObserverState& state = mouse_state(self);
  return host::make_boxed<MouseObserverState>(
      mouse_observer_lazy().get(),
      MouseObserverState{state.callbacks, state.subscription, state.tracking,
                         origin_of<MouseObserverState>(self)});
}

Ref mouse_observer_unsubscribe(PyObject* self) {
  MouseObserverState& state = mouse_state(self);
  bool disposed = dispose_slot(*state.subscription);
  // The click and drag state is reset whether or not dispose() succeeded.
  {
    host::LockHoldingGil lock(state.tracking->mutex);
    state.tracking->press_position.reset();
    state.tracking->left_pressed = false;
    state.tracking->last_position.reset();
  }
  if (!disposed) return {};
  return Ref::none();
}

Ref mouse_observer_is_subscribed(PyObject* self) {
  return Ref::boolean(mouse_state(self).subscription->holds());
}

Ref mouse_observer_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  if (!parse_exit(args, nargs, kwnames) || !mouse_observer_unsubscribe(self)) return {};
  return Ref::boolean(false);
}

PyMethodDef mouse_observer_methods[] = {
    {"subscribe", host::cfunc(host::fastcall<mouse_observer_subscribe>), kFast,
     "subscribe($self, subject)\n--\n\n订阅主题"},
    {"attach", host::cfunc(host::fastcall<mouse_observer_attach>), kFast,
     "attach($self, subject)\n--\n\n链式订阅：订阅后返回 self"},
    {"unsubscribe", host::cfunc(host::noargs<mouse_observer_unsubscribe>), METH_NOARGS,
     "unsubscribe($self)\n--\n\n退订：释放订阅"},
    {"_handle_drag_move", host::cfunc(host::fastcall<mouse_handle_drag_move>), kFast,
     "_handle_drag_move($self, md)\n--\n\n内部处理拖拽事件的回调"},
    {"__enter__", host::cfunc(host::noargs<observer_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\nContext manager 入口"},
    {"__exit__", host::cfunc(host::fastcall<mouse_observer_exit>), kFast,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nContext manager 出口"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mouse_observer_getset[] = {
    {"is_subscribed", host::getter<mouse_observer_is_subscribed>, nullptr,
     const_cast<char*>("是否已订阅"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot mouse_observer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<mouse_observer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_gc_dealloc<MouseObserverState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(observer_traverse<MouseObserverState>)},
    {Py_tp_clear, reinterpret_cast<void*>(observer_clear<MouseObserverState>)},
    {Py_tp_call, reinterpret_cast<void*>(host::varargs<mouse_observer_call>)},
    {Py_tp_methods, mouse_observer_methods},
    {Py_tp_getset, mouse_observer_getset},
    {Py_tp_doc, const_cast<char*>(
                    "MouseObserver(on_move=None, on_left_down=None, on_left_up=None, "
                    "on_right_down=None, on_right_up=None, on_middle_down=None, "
                    "on_middle_up=None, on_scroll=None, on_drag=None, on_click=None, "
                    "on_any=None, on_error=None, on_completed=None)\n--\n\n")},
    {0, nullptr},
};
PyType_Spec mouse_observer_spec = {"tidewire.MouseObserver",
                                   sizeof(host::Boxed<MouseObserverState>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                                   mouse_observer_slots};
host::LazyType& mouse_observer_lazy() {
  static host::LazyType lazy(&mouse_observer_spec);
  return lazy;
}

}  // namespace

PyTypeObject* key_observer_type() { return key_observer_lazy().get(); }
PyTypeObject* mouse_observer_type() { return mouse_observer_lazy().get(); }

}  // namespace keyboard_mouse
