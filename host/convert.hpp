// Argument conversion with the system's messages.
//
// Every converter takes the argument's name so its TypeError can begin with
// "argument '{name}': ". OverflowError (negative unsigned values, values out of
// range) is raised without the prefix, like the interpreter's own.
// All return false with the Python error set on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ref.hpp"

namespace host {

// TypeError "argument '{arg}': {message}".
bool argument_error(const char* arg, const char* format, ...);

// "argument '{arg}': '{type}' object cannot be converted to '{target}'".
bool cannot_convert(const char* arg, PyObject* obj, const char* target);

bool to_i64(PyObject* obj, const char* arg, int64_t& out);
bool to_u64(PyObject* obj, const char* arg, uint64_t& out);
bool to_u32(PyObject* obj, const char* arg, uint32_t& out);
bool to_usize(PyObject* obj, const char* arg, size_t& out);
// Accepts a float or anything the interpreter can turn into one (an int too).
bool to_f64(PyObject* obj, const char* arg, double& out);
// Strict: only True or False.
bool to_bool(PyObject* obj, const char* arg, bool& out);
// A str, as UTF-8 (lone surrogates are refused with the codec's error).
bool to_string(PyObject* obj, const char* arg, std::string& out);
// A sequence of str; a single str is refused.
bool to_string_list(PyObject* obj, const char* arg, std::vector<std::string>& out);

// Whether an int object is below zero. Never raises.
bool is_negative(PyObject* int_obj) noexcept;

// Type checks that keep the object: list / dict instances (subclasses too).
bool expect_list(PyObject* obj, const char* arg);
bool expect_dict(PyObject* obj, const char* arg);

// Optional forms: None (or a null slot) leaves `out` empty.
bool to_optional_string(PyObject* obj, const char* arg, std::optional<std::string>& out);
bool to_optional_string_list(PyObject* obj, const char* arg,
                             std::optional<std::vector<std::string>>& out);

// Python objects from native values.
Ref from_string(const std::string& text);
Ref from_i64(int64_t value);
Ref from_u64(uint64_t value);
Ref from_f64(double value);

}  // namespace host
