// ClipData: one observed or written clipboard state, as the Python type and
// as the native state the dispatcher builds records from.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../../host/ref.hpp"
#include "change_type.hpp"
#include "clip_content.hpp"

namespace clipboard {

struct ClipDataState {
  ClipContent content;
  std::vector<std::string> files;
  std::vector<std::string> tags;
  host::Ref change_type;  // a ChangeType, never null once built
  host::Ref metadata;     // a dict, shared with whoever passed it in
  double timestamp = 0.0;
  uint64_t sequence = 0;
};

PyTypeObject* clip_data_type();
bool is_clip_data(PyObject* obj);
const ClipDataState& clip_data_state(PyObject* obj);  // obj must be a ClipData

// Builds a record from native values; absent parts take the constructor's
// defaults (kind TEXT, a new dict, the current time, the next number).
host::Ref make_clip_data(ClipContent content, std::vector<std::string> files,
                         std::vector<std::string> tags, host::Ref change_type,
                         host::Ref metadata, std::optional<double> timestamp,
                         std::optional<uint64_t> sequence);

}  // namespace clipboard
