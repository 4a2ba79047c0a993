// MouseObserver: routes each MouseData to its per-kind callback, detects
// clicks and tracks drags.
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

using Point = std::pair<int32_t, int32_t>;

struct MouseCallbacks {
  Ref on_move, on_left_down, on_left_up, on_right_down, on_right_up, on_middle_down,
      on_middle_up, on_scroll, on_drag, on_click, on_any, on_error, on_completed;
};

// Click detection and drag tracking. Plain values under a short lock that is
// never held while a callback runs.
struct MouseTracking {
  host::Mutex mutex;
  std::optional<Point> press_position;
  bool left_pressed = false;
  std::optional<Point> last_position;
};

// See KeyObserverState for how the callbacks and the subscription slot are
// shared between an observer and the ones made from it.
struct MouseObserverState {
  std::shared_ptr<const MouseCallbacks> callbacks;  // null once cleared
  std::shared_ptr<SubscriptionSlot> subscription;
  std::shared_ptr<MouseTracking> tracking;
  Ref origin;  // null in the origin itself
};

int visit_callbacks(const MouseCallbacks& c, visitproc visit, void* arg) {
  for (const Ref* r : {&c.on_move, &c.on_left_down, &c.on_left_up, &c.on_right_down,
                       &c.on_right_up, &c.on_middle_down, &c.on_middle_up, &c.on_scroll,
                       &c.on_drag, &c.on_click, &c.on_any, &c.on_error, &c.on_completed}) {
    Py_VISIT(r->get());
  }
  return 0;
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
  return subscribe_with(subject.get(), std::move(copy), mouse_observer_wrappers,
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

PyTypeObject* mouse_observer_type() { return mouse_observer_lazy().get(); }

}  // namespace keyboard_mouse
