// Clipboard records: the kind of a change (ChangeType), one clipboard state
// (ClipData), their numbering and the fingerprint the dispatcher compares.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What a record holds: nothing, UTF-8 text, or raw bytes.
struct ClipContent {
  enum class Kind : uint8_t { none, text, bytes };
  Kind kind = Kind::none;
  std::string data;  // UTF-8 for text, raw for bytes

  static ClipContent text(std::string s) { return {Kind::text, std::move(s)}; }
  static ClipContent bytes(std::string b) { return {Kind::bytes, std::move(b)}; }
};

// The fingerprint of a clipboard state; tags, metadata, time and number take
// no part in it. The content is kept only as digest and length.
struct ClipSignature {
  std::string digest;  // 32 lowercase hex digits, empty for no content
  uint8_t kind = kText;
  uint64_t length = 0;
  std::vector<std::string> files;
  bool operator==(const ClipSignature&) const = default;
};

ClipSignature compute_signature(uint8_t kind, const ClipContent& content,
                                const std::vector<std::string>& files);

// Records built without an explicit number take the next one here.
uint64_t next_sequence() noexcept;
// Seconds since the Unix epoch; 0.0 when the clock reads earlier.
double now_seconds() noexcept;

// ChangeType ---------------------------------------------------------------
PyTypeObject* change_type_type();
host::Ref make_change_type(uint8_t value);
bool is_change_type(PyObject* obj);
uint8_t change_type_value(PyObject* obj);  // obj must be a ChangeType

// ClipData -----------------------------------------------------------------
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

// The content as Python reads it: None, a str, or a list of ints.
host::Ref content_to_python(const ClipContent& content);

// True when `obj` is not a str and reads as a sequence of integers 0 to 255
// (bytes, bytearray, a list of such ints, ...); the bytes land in `out`.
// Never leaves an error set.
bool read_byte_sequence(PyObject* obj, std::string& out);

}  // namespace clipboard
