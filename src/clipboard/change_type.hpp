// The kind of a clipboard change: the numbers records carry and the Python
// type ChangeType that names them.
#pragma once

#include <Python.h>

#include <cstdint>

#include "../../host/ref.hpp"

namespace clipboard {

enum : uint8_t {
  kText = 0,
  kFiles = 1,
  kImage = 2,
  kHtml = 3,
  kRtf = 4,
  kClear = 5,
  kOther = 6,
};

// The member name of a kind; anything past the known kinds is OTHER.
const char* kind_name(uint8_t value);

PyTypeObject* change_type_type();
host::Ref make_change_type(uint8_t value);
bool is_change_type(PyObject* obj);
uint8_t change_type_value(PyObject* obj);  // obj must be a ChangeType

}  // namespace clipboard
