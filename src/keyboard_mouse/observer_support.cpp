#include "observer_support.hpp"

#include "../../host/args.hpp"
#include "../../host/errors.hpp"
#include "../../host/quiet_call.hpp"
#include "py_util.hpp"

namespace keyboard_mouse {
namespace {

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
  if (!result) host::drop_failure();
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

}  // namespace

const ObserverWrappers key_observer_wrappers{KeyObserverWrapper_lazy, KeyObserverErrorWrapper_lazy,
                                             KeyObserverCompletedWrapper_lazy};
const ObserverWrappers mouse_observer_wrappers{MouseObserverWrapper_lazy,
                                               MouseObserverErrorWrapper_lazy,
                                               MouseObserverCompletedWrapper_lazy};


Ref subscribe_with(PyObject* subject, Ref copy, const ObserverWrappers& wrappers,
                   const Ref& on_error, const Ref& on_completed, SubscriptionSlot& slot) {
  if (!copy) return {};
  Ref wrapper = make_wrapper(wrappers.each, std::move(copy));
  if (!wrapper) return {};
  Ref error_wrapper, completed_wrapper;
  if (on_error) {
    error_wrapper = make_wrapper(wrappers.error, on_error);
    if (!error_wrapper) return {};
  }
  if (on_completed) {
    completed_wrapper = make_wrapper(wrappers.completed, on_completed);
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

bool dispose_slot(SubscriptionSlot& slot) {
  Ref subscription = slot.take();
  if (!subscription) return true;
  return static_cast<bool>(call_method(subscription.get(), "dispose"));
}

}  // namespace keyboard_mouse
