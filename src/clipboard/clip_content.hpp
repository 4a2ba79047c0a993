// What a clipboard record holds, and its conversions to and from Python
// objects, shared by the record type, its dict form and the writers.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../host/ref.hpp"

namespace clipboard {

// What a record holds: nothing, UTF-8 text, or raw bytes.
struct ClipContent {
  enum class Kind : uint8_t { none, text, bytes };
  Kind kind = Kind::none;
  std::string data;  // UTF-8 for text, raw for bytes

  static ClipContent text(std::string s) { return {Kind::text, std::move(s)}; }
  static ClipContent bytes(std::string b) { return {Kind::bytes, std::move(b)}; }
};

// The content as Python reads it: None, a str, or a list of ints.
host::Ref content_to_python(const ClipContent& content);

// Construction rule for content: None / bytes-like / str, anything else
// none. Returns false only for a str that cannot be encoded (error set).
bool content_from_python(PyObject* obj, ClipContent& out);

// True when `obj` is not a str and reads as a sequence of integers 0 to 255
// (bytes, bytearray, a list of such ints, ...); the bytes land in `out`.
// Never leaves an error set.
bool read_byte_sequence(PyObject* obj, std::string& out);

// A new list of str.
host::Ref string_list(const std::vector<std::string>& items);

}  // namespace clipboard
