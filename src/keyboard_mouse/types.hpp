// Key and mouse event records, their kinds and the modifier flags.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "../../host/ref.hpp"

namespace keyboard_mouse {

struct KeyRecord {
  std::string key_name;
  std::optional<std::string> window_title;
  int64_t timestamp = 0;  // milliseconds since the Unix epoch
  uint64_t sequence = 0;
  uint32_t key_code = 0;
  int32_t modifiers = 0;
  bool is_press = true;
  uint8_t event_type = 0;
};

struct MouseRecord {
  std::string button;
  int64_t timestamp = 0;
  uint64_t sequence = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t delta = 0;
  uint8_t event_type = 0;
};

PyTypeObject* key_event_type_type();
PyTypeObject* mouse_event_type_type();
PyTypeObject* key_modifier_type();
PyTypeObject* key_data_type();
PyTypeObject* mouse_data_type();

// A KeyEventType instance's value, and the member name of a value
// ("UNKNOWN" outside the table).
uint8_t key_event_type_of(PyObject* obj);
const char* key_event_type_name(uint8_t value);

// The record inside a KeyData / MouseData instance, or null for anything else.
const KeyRecord* as_key_data(PyObject* obj);
const MouseRecord* as_mouse_data(PyObject* obj);

// Records stamped now and numbered from the shared key and mouse counter.
host::Ref key_data_now(uint32_t key_code, bool is_press, int32_t modifiers,
                       std::optional<std::string> window_title);
host::Ref mouse_data_now(int32_t x, int32_t y, uint8_t event_type, std::string button,
                         int32_t delta);

}  // namespace keyboard_mouse
