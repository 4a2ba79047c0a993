// KeyEventType, MouseEventType and KeyModifier: small int-valued classes
// with one instance per member as a class attribute.
#include <Python.h>

#include <utility>

#include "../../host/args.hpp"
#include "../../host/convert.hpp"
#include "../../host/errors.hpp"
#include "../../host/types.hpp"
#include "py_util.hpp"
#include "types.hpp"

namespace keyboard_mouse {
namespace {

using host::Ref;

// Enumerations ------------------------------------------------------------------
//
// The three classes share one implementation; each differs in its value type,
// its names and its class name.

struct KeyEventTypeInfo {
  using Value = uint8_t;
  static constexpr const char* kClass = "KeyEventType";
  static constexpr std::pair<const char*, int> kMembers[] = {
      {"KEY_DOWN", 0}, {"KEY_UP", 1}, {"KEY_HOLD", 2}};
  static bool convert(PyObject* obj, const char* arg, Value& out) { return to_u8(obj, arg, out); }
  static PyTypeObject* type() { return key_event_type_type(); }
};

struct MouseEventTypeInfo {
  using Value = uint8_t;
  static constexpr const char* kClass = "MouseEventType";
  static constexpr std::pair<const char*, int> kMembers[] = {
      {"MOVE", 0},       {"LEFT_DOWN", 1},   {"LEFT_UP", 2},
      {"RIGHT_DOWN", 3}, {"RIGHT_UP", 4},    {"MIDDLE_DOWN", 5},
      {"MIDDLE_UP", 6},  {"SCROLL", 7},      {"DRAG", 8}};
  static bool convert(PyObject* obj, const char* arg, Value& out) { return to_u8(obj, arg, out); }
  static PyTypeObject* type() { return mouse_event_type_type(); }
};

struct KeyModifierInfo {
  using Value = int32_t;
  static constexpr const char* kClass = "KeyModifier";
  static constexpr std::pair<const char*, int> kMembers[] = {
      {"NONE", 0},      {"SHIFT", 1},   {"CTRL", 2},    {"ALT", 4},     {"WIN", 8},
      {"CAPSLOCK", 16}, {"LSHIFT", 32}, {"RSHIFT", 64}, {"LCTRL", 128}, {"RCTRL", 256}};
  static bool convert(PyObject* obj, const char* arg, Value& out) { return to_i32(obj, arg, out); }
  static PyTypeObject* type() { return key_modifier_type(); }
};

template <class Info>
using EnumValue = typename Info::Value;

template <class Info>
EnumValue<Info> enum_value(PyObject* self) {
  return host::native<EnumValue<Info>>(self);
}

// Only exact table values have a name; a combination of modifier bits is
// "UNKNOWN" like any value outside the table.
template <class Info>
const char* enum_name(EnumValue<Info> value) {
  for (const auto& [name, member] : Info::kMembers) {
    if (member == static_cast<int>(value)) return name;
  }
  return "UNKNOWN";
}

template <class Info>
Ref enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const host::Signature sig(Info::kClass, {host::required("value")});
  PyObject* value_obj = nullptr;
  if (!sig.parse_tuple(args, kwargs, value_obj)) return {};
  EnumValue<Info> value{};
  if (!Info::convert(value_obj, "value", value)) return {};
  return host::make_boxed<EnumValue<Info>>(type, value);
}

template <class Info>
Ref enum_int(PyObject* self) {
  return host::from_i64(enum_value<Info>(self));
}

template <class Info>
Ref enum_str(PyObject* self) {
  return Ref::steal(PyUnicode_FromString(enum_name<Info>(enum_value<Info>(self))));
}

template <class Info>
Ref enum_repr(PyObject* self) {
  EnumValue<Info> value = enum_value<Info>(self);
  return Ref::steal(PyUnicode_FromFormat("%s.%s(%lld)", Info::kClass, enum_name<Info>(value),
                                         static_cast<long long>(value)));
}

// `==` accepts anything that converts to the value type first, then an
// instance of the same class; `!=` negates the interpreter's own `==`. Order
// comparisons are not defined.
template <class Info>
Ref enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    int equal = PyObject_RichCompareBool(self, other, Py_EQ);
    if (equal < 0) return {};
    return Ref::boolean(!equal);
  }
  if (op != Py_EQ) return Ref::borrow(Py_NotImplemented);
  EnumValue<Info> mine = enum_value<Info>(self);
  EnumValue<Info> theirs{};
  if (Info::convert(other, "other", theirs)) return Ref::boolean(mine == theirs);
  PyErr_Clear();
  if (Py_TYPE(other) == Py_TYPE(self)) return Ref::boolean(mine == enum_value<Info>(other));
  return Ref::boolean(false);
}

template <class Info>
PyObject* enum_richcompare_slot(PyObject* self, PyObject* other, int op) {
  return host::guarded([&] { return enum_richcompare<Info>(self, other, op); }).release();
}

template <class Info>
PyObject* enum_int_slot(PyObject* self) {
  return host::guarded([&] { return enum_int<Info>(self); }).release();
}

// The result of `|` and `&` is a plain int. Only a KeyModifier on the left
// gets here with a result; there is no reflected form.
template <bool Or>
Ref modifier_combine(PyObject* left, PyObject* right) {
  PyTypeObject* type = key_modifier_type();
  if (!type) return {};
  if (Py_TYPE(left) != type) return Ref::borrow(Py_NotImplemented);
  int32_t a = enum_value<KeyModifierInfo>(left);
  int32_t b = 0;
  if (Py_TYPE(right) == type) {
    b = enum_value<KeyModifierInfo>(right);
  } else if (!converts_to_i32(right, b)) {
    return host::raise(PyExc_TypeError, Or ? "KeyModifier.__or__ requires KeyModifier or int"
                                           : "KeyModifier.__and__ requires KeyModifier or int");
  }
  return host::from_i64(Or ? (a | b) : (a & b));
}

template <bool Or>
PyObject* modifier_combine_slot(PyObject* left, PyObject* right) {
  return host::guarded([&] { return modifier_combine<Or>(left, right); }).release();
}

#define ENUM_SLOTS(Info, doc)                                                          \
  {Py_tp_new, reinterpret_cast<void*>(host::newfunc<enum_new<Info>>)},                 \
      {Py_tp_dealloc, reinterpret_cast<void*>(host::boxed_dealloc<EnumValue<Info>>)},  \
      {Py_tp_repr, reinterpret_cast<void*>(host::reprfunc<enum_repr<Info>>)},          \
      {Py_tp_str, reinterpret_cast<void*>(host::reprfunc<enum_str<Info>>)},            \
      {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare_slot<Info>)},       \
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},              \
      {Py_nb_int, reinterpret_cast<void*>(enum_int_slot<Info>)},                       \
      {Py_tp_doc, const_cast<char*>(doc)}

PyType_Slot key_event_type_slots[] = {
    ENUM_SLOTS(KeyEventTypeInfo, "KeyEventType(value)\n--\n\n"),
    {0, nullptr},
};
PyType_Slot mouse_event_type_slots[] = {
    ENUM_SLOTS(MouseEventTypeInfo, "MouseEventType(value)\n--\n\n"),
    {0, nullptr},
};
PyType_Slot key_modifier_slots[] = {
    ENUM_SLOTS(KeyModifierInfo, "KeyModifier(value)\n--\n\n"),
    {Py_nb_or, reinterpret_cast<void*>(modifier_combine_slot<true>)},
    {Py_nb_and, reinterpret_cast<void*>(modifier_combine_slot<false>)},
    {0, nullptr},
};
#undef ENUM_SLOTS

PyType_Spec key_event_type_spec = {"tidewire.KeyEventType", sizeof(host::Boxed<uint8_t>), 0,
                                   Py_TPFLAGS_DEFAULT, key_event_type_slots};
PyType_Spec mouse_event_type_spec = {"tidewire.MouseEventType", sizeof(host::Boxed<uint8_t>), 0,
                                     Py_TPFLAGS_DEFAULT, mouse_event_type_slots};
PyType_Spec key_modifier_spec = {"tidewire.KeyModifier", sizeof(host::Boxed<int32_t>), 0,
                                 Py_TPFLAGS_DEFAULT, key_modifier_slots};

// Builds the type once and gives it one instance per member as a class
// attribute, in table order.
template <class Info>
class EnumType {
 public:
  explicit EnumType(PyType_Spec* type_spec) : lazy_(type_spec) {}
  PyTypeObject* get() {
    PyTypeObject* type = lazy_.get();
    if (!type || members_added_) return type;
    for (const auto& [name, value] : Info::kMembers) {
      Ref member = host::make_boxed<EnumValue<Info>>(type, static_cast<EnumValue<Info>>(value));
      if (!member || PyDict_SetItemString(type->tp_dict, name, member.get()) < 0) return nullptr;
    }
    PyType_Modified(type);
    members_added_ = true;
    return type;
  }

 private:
  host::LazyType lazy_;
  bool members_added_ = false;  // guarded by the interpreter lock
};

EnumType<KeyEventTypeInfo> key_event_type_lazy(&key_event_type_spec);
EnumType<MouseEventTypeInfo> mouse_event_type_lazy(&mouse_event_type_spec);
EnumType<KeyModifierInfo> key_modifier_lazy(&key_modifier_spec);

}  // namespace

PyTypeObject* key_event_type_type() { return key_event_type_lazy.get(); }
PyTypeObject* mouse_event_type_type() { return mouse_event_type_lazy.get(); }
PyTypeObject* key_modifier_type() { return key_modifier_lazy.get(); }

uint8_t key_event_type_of(PyObject* obj) { return enum_value<KeyEventTypeInfo>(obj); }
const char* key_event_type_name(uint8_t value) { return enum_name<KeyEventTypeInfo>(value); }

}  // namespace keyboard_mouse
