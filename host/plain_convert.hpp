// Conversions whose TypeError does not name an argument.
//
// Values read out of a container (a dict's entries, a tuple's elements) are
// not arguments: their conversion errors carry the converter's own text
// ("'int' object cannot be converted to 'PyString'") without the
// "argument '...': " prefix. These wrap the converters of convert.hpp, so the
// wording stays the same in both forms.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

bool plain_string(PyObject* obj, std::string& out);
bool plain_u32(PyObject* obj, uint32_t& out);
bool plain_u64(PyObject* obj, uint64_t& out);
bool plain_f64(PyObject* obj, double& out);
bool plain_bool(PyObject* obj, bool& out);
bool plain_string_list(PyObject* obj, std::vector<std::string>& out);
bool plain_expect_dict(PyObject* obj);

// Passes `ok` through; when a conversion made with `arg_name` failed with a
// TypeError naming that argument, raises it again without the prefix.
bool strip_argument_name(const char* arg_name, bool ok);

}  // namespace host
