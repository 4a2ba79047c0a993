#include "subject.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/types.hpp"
#include "../core/async_iterator.hpp"
#include "dispatcher.hpp"
#include "py_util.hpp"

namespace keyboard_mouse {
namespace {

using host::Ref;

struct SubjectState {
  Ref dispatcher;
  std::atomic<bool> running{false};  // whether this subject started the dispatcher

  SubjectState(Ref d, bool r) : dispatcher(std::move(d)), running(r) {}
};

SubjectState& state_of(PyObject* self) { return host::native<SubjectState>(self); }
PyObject* dispatcher_of(PyObject* self) { return state_of(self).dispatcher.get(); }

struct KeyKind {
  static constexpr const char* kClass = "KeySubject";
  static PyTypeObject* dispatcher_type() { return keyboard_dispatcher_type(); }
};
struct MouseKind {
  static constexpr const char* kClass = "MouseSubject";
  static PyTypeObject* dispatcher_type() { return mouse_dispatcher_type(); }
};

template <class Kind>
Ref subject_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(Kind::kClass, {host::optional("backend"),
                                                  host::optional("interval"),
                                                  host::optional("filter_self")});
  PyObject *backend_obj = nullptr, *interval_obj = nullptr, *filter_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, backend_obj, interval_obj, filter_obj)) return {};
  std::string backend = "auto";
  double interval = 0.05;
  bool filter_self = true;
  if (backend_obj && !host::to_string(backend_obj, "backend", backend)) return {};
  if (interval_obj && !host::to_f64(interval_obj, "interval", interval)) return {};
  if (filter_obj && !host::to_bool(filter_obj, "filter_self", filter_self)) return {};
  PyTypeObject* dispatcher_type = Kind::dispatcher_type();
  if (!dispatcher_type) return {};
  Ref call_args = Ref::steal(Py_BuildValue("(NdNOn)", host::from_string(backend).release(),
                                           interval, Ref::boolean(filter_self).release(), Py_None,
                                           static_cast<Py_ssize_t>(32)));
  if (!call_args) return {};
  Ref dispatcher = Ref::steal(
      PyObject_Call(reinterpret_cast<PyObject*>(dispatcher_type), call_args.get(), nullptr));
  if (!dispatcher) return {};
  if (!call_method(dispatcher.get(), "start")) return {};
  return host::make_boxed<SubjectState>(type, std::move(dispatcher), true);
}

Ref get_dispatcher(PyObject* self) { return Ref::borrow(dispatcher_of(self)); }

Ref get_subject(PyObject* self) {
  return Ref::steal(PyObject_GetAttrString(dispatcher_of(self), "subject"));
}

Ref get_backend_name(PyObject* self) {
  Ref name = Ref::steal(PyObject_GetAttrString(dispatcher_of(self), "backend_name"));
  if (!name) return {};
  std::string text;
  if (!host::to_string(name.get(), "backend_name", text)) return {};
  return name;
}

template <const char* Attribute>
Ref get_count(PyObject* self) {
  Ref value = Ref::steal(PyObject_GetAttrString(dispatcher_of(self), Attribute));
  if (!value) return {};
  uint64_t count = 0;
  if (!host::to_u64(value.get(), Attribute, count)) return {};
  return host::from_u64(count);
}

constexpr char kDispatchCount[] = "dispatch_count";
constexpr char kSelfFilteredCount[] = "self_filtered_count";

Ref get_is_running(PyObject* self) { return Ref::boolean(state_of(self).running.load()); }

Ref subject_start(PyObject* self) {
  SubjectState& state = state_of(self);
  if (state.running.load()) return Ref::none();
  if (!call_method(state.dispatcher.get(), "start")) return {};
  state.running.store(true);
  return Ref::none();
}

Ref subject_stop(PyObject* self) {
  SubjectState& state = state_of(self);
  state.running.store(false);
  if (!call_method(state.dispatcher.get(), "stop")) PyErr_Clear();
  return Ref::none();
}

template <class Kind>
Ref subject_enter(PyObject* self) {
  SubjectState& state = state_of(self);
  if (!state.running.load()) {
    if (call_method(state.dispatcher.get(), "start")) {
      state.running.store(true);
    } else {
      Ref error = host::fetch_exception();
      Ref text = error ? Ref::steal(PyObject_Str(error.get())) : Ref();
      const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
      if (!message) PyErr_Clear();
      host::write_fd(2, std::string(Kind::kClass) + " start error: " + (message ? message : "") +
                            "\n");
    }
  }
  return Ref::borrow(self);
}

Ref subject_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("__exit__", {host::required("_exc_type"),
                                                host::required("_exc_val"),
                                                host::required("_exc_tb")});
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (!sig.parse(args, nargs, kwnames, type, value, tb)) return {};
  subject_stop(self);
  return Ref::boolean(false);
}

Ref subject_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("subscribe", {host::required("observer")});
  PyObject* observer = nullptr;
  if (!sig.parse(args, nargs, kwnames, observer)) return {};
  Ref subject = get_subject(self);
  if (!subject) return {};
  return call_method(subject.get(), "subscribe", observer);
}

// Forwarding ------------------------------------------------------------------------
//
// Arguments are checked here, then handed to the dispatcher method of the
// same name; its result is dropped and its exception propagates.

Ref forward(PyObject* self, const char* method, std::vector<Ref> args) {
  std::vector<PyObject*> argv{dispatcher_of(self)};
  for (const Ref& a : args) {
    if (!a) return {};
    argv.push_back(a.get());
  }
  Ref name = Ref::steal(PyUnicode_FromString(method));
  if (!name) return {};
  Ref result = Ref::steal(PyObject_VectorcallMethod(name.get(), argv.data(), argv.size(), nullptr));
  if (!result) {
    host::ensure_error_set();
    return {};
  }
  return Ref::none();
}

template <const char* Method, const char* Arg>
Ref forward_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(Method, {host::required(Arg)});
  PyObject* obj = nullptr;
  std::string text;
  if (!sig.parse(args, nargs, kwnames, obj) || !host::to_string(obj, Arg, text)) return {};
  return forward(self, Method, {Ref::borrow(obj)});
}

Ref forward_hotkey(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("hotkey", {host::required("keys")});
  PyObject* obj = nullptr;
  std::vector<std::string> keys;
  if (!sig.parse(args, nargs, kwnames, obj) || !host::to_string_list(obj, "keys", keys)) return {};
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const std::string& key : keys) {
    Ref item = host::from_string(key);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return forward(self, "hotkey", {std::move(list)});
}

template <const char* Method, const char* A, const char* B>
Ref forward_two_ints(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig(Method, {host::required(A), host::required(B)});
  PyObject *a = nullptr, *b = nullptr;
  int32_t va = 0, vb = 0;
  if (!sig.parse(args, nargs, kwnames, a, b) || !to_i32(a, A, va) || !to_i32(b, B, vb)) return {};
  return forward(self, Method, {host::from_i64(va), host::from_i64(vb)});
}

Ref forward_scroll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("scroll", {host::required("delta")});
  PyObject* obj = nullptr;
  int32_t delta = 0;
  if (!sig.parse(args, nargs, kwnames, obj) || !to_i32(obj, "delta", delta)) return {};
  return forward(self, "scroll", {host::from_i64(delta)});
}

Ref forward_drag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const host::Signature sig("drag", {host::required("from_x"), host::required("from_y"),
                                            host::required("to_x"), host::required("to_y")});
  PyObject* o[4] = {};
  int32_t v[4] = {};
  if (!sig.parse(args, nargs, kwnames, o[0], o[1], o[2], o[3])) return {};
  static const char* const names[] = {"from_x", "from_y", "to_x", "to_y"};
  for (int i = 0; i < 4; ++i) {
    if (!to_i32(o[i], names[i], v[i])) return {};
  }
  return forward(self, "drag",
                 {host::from_i64(v[0]), host::from_i64(v[1]), host::from_i64(v[2]),
                  host::from_i64(v[3])});
}

constexpr char kPress[] = "press";
constexpr char kRelease[] = "release";
constexpr char kTap[] = "tap";
constexpr char kTypeText[] = "type_text";
constexpr char kKey[] = "key";
constexpr char kText[] = "text";
constexpr char kClick[] = "click";
constexpr char kDoubleClick[] = "double_click";
constexpr char kButton[] = "button";
constexpr char kMoveTo[] = "move_to";
constexpr char kMoveRelative[] = "move_relative";
constexpr char kX[] = "x";
constexpr char kY[] = "y";
constexpr char kDx[] = "dx";
constexpr char kDy[] = "dy";

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

#define SUBJECT_COMMON_METHODS(Kind)                                                          \
  {"start", host::cfunc(host::noargs<subject_start>), METH_NOARGS, "start($self)\n--\n\n"},   \
      {"stop", host::cfunc(host::noargs<subject_stop>), METH_NOARGS, "stop($self)\n--\n\n"},  \
      {"subscribe", host::cfunc(host::fastcall<subject_subscribe>), kFast,                    \
       "subscribe($self, observer)\n--\n\n"},                                                 \
      {"__enter__", host::cfunc(host::noargs<subject_enter<Kind>>), METH_NOARGS,              \
       "__enter__($self)\n--\n\n"},                                                           \
      {"__exit__", host::cfunc(host::fastcall<subject_exit>), kFast,                          \
       "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},                              \
      {"__del__", host::cfunc(host::noargs<subject_stop>), METH_NOARGS, "__del__($self)\n--\n\n"}

PyMethodDef key_subject_methods[] = {
    SUBJECT_COMMON_METHODS(KeyKind),
    {"press", host::cfunc(host::fastcall<forward_str<kPress, kKey>>), kFast,
     "press($self, key)\n--\n\n"},
    {"release", host::cfunc(host::fastcall<forward_str<kRelease, kKey>>), kFast,
     "release($self, key)\n--\n\n"},
    {"tap", host::cfunc(host::fastcall<forward_str<kTap, kKey>>), kFast,
     "tap($self, key)\n--\n\n"},
    {"type_text", host::cfunc(host::fastcall<forward_str<kTypeText, kText>>), kFast,
     "type_text($self, text)\n--\n\n"},
    {"hotkey", host::cfunc(host::fastcall<forward_hotkey>), kFast, "hotkey($self, keys)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef mouse_subject_methods[] = {
    SUBJECT_COMMON_METHODS(MouseKind),
    {"move_to", host::cfunc(host::fastcall<forward_two_ints<kMoveTo, kX, kY>>), kFast,
     "move_to($self, x, y)\n--\n\n"},
    {"move_relative", host::cfunc(host::fastcall<forward_two_ints<kMoveRelative, kDx, kDy>>),
     kFast, "move_relative($self, dx, dy)\n--\n\n"},
    {"click", host::cfunc(host::fastcall<forward_str<kClick, kButton>>), kFast,
     "click($self, button)\n--\n\n"},
    {"double_click", host::cfunc(host::fastcall<forward_str<kDoubleClick, kButton>>), kFast,
     "double_click($self, button)\n--\n\n"},
    {"scroll", host::cfunc(host::fastcall<forward_scroll>), kFast, "scroll($self, delta)\n--\n\n"},
    {"drag", host::cfunc(host::fastcall<forward_drag>), kFast,
     "drag($self, from_x, from_y, to_x, to_y)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
#undef SUBJECT_COMMON_METHODS

PyGetSetDef subject_getset[] = {
    {"dispatcher", host::getter<get_dispatcher>, nullptr, nullptr, nullptr},
    {"subject", host::getter<get_subject>, nullptr, nullptr, nullptr},
    {"backend_name", host::getter<get_backend_name>, nullptr, nullptr, nullptr},
    {"dispatch_count", host::getter<get_count<kDispatchCount>>, nullptr, nullptr, nullptr},
    {"self_filtered_count", host::getter<get_count<kSelfFilteredCount>>, nullptr, nullptr,
     nullptr},
    {"is_running", host::getter<get_is_running>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot key_subject_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<subject_new<KeyKind>>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<SubjectState>)},
    {Py_tp_methods, key_subject_methods},
    {Py_am_aiter, reinterpret_cast<void*>(core::aiter_slot)},
    {Py_tp_getset, subject_getset},
    {Py_tp_doc, const_cast<char*>("KeySubject(backend=\"auto\", interval=0.05, filter_self=True)"
                                  "\n--\n\nKeySubject：键盘事件主题，封装 KeyboardDispatcher")},
    {0, nullptr},
};
PyType_Slot mouse_subject_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(host::newfunc<subject_new<MouseKind>>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<SubjectState>)},
    {Py_tp_methods, mouse_subject_methods},
    {Py_am_aiter, reinterpret_cast<void*>(core::aiter_slot)},
    {Py_tp_getset, subject_getset},
    {Py_tp_doc, const_cast<char*>("MouseSubject(backend=\"auto\", interval=0.05, filter_self=True)"
                                  "\n--\n\nMouseSubject：鼠标事件主题，封装 MouseDispatcher")},
    {0, nullptr},
};

PyType_Spec key_subject_spec = {"tidewire.KeySubject", sizeof(host::Boxed<SubjectState>), 0,
                                Py_TPFLAGS_DEFAULT, key_subject_slots};
PyType_Spec mouse_subject_spec = {"tidewire.MouseSubject", sizeof(host::Boxed<SubjectState>), 0,
                                  Py_TPFLAGS_DEFAULT, mouse_subject_slots};
host::LazyType key_subject_lazy(&key_subject_spec);
host::LazyType mouse_subject_lazy(&mouse_subject_spec);

}  // namespace

PyTypeObject* key_subject_type() { return key_subject_lazy.get(); }
PyTypeObject* mouse_subject_type() { return mouse_subject_lazy.get(); }

}  // namespace keyboard_mouse
