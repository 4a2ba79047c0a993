// FileChangeType and FileData: the file watcher's change kinds and records.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../host/ref.hpp"

namespace file_watcher {

enum FileKind : uint32_t {
  kCreated = 0,
  kModified = 1,
  kDeleted = 2,
  kRenamed = 3,
  kMovedIn = 4,
  kMovedOut = 5,
  kAccess = 6,
  kAttrib = 7,
};

// "CREATED" ... "ATTRIB", "UNKNOWN" above 7.
const char* change_type_name(uint32_t kind);

// The record's native fields. Paths are kept as Python str objects: a
// record is read far more often than it is built.
struct FileRecord {
  host::Ref path;      // exact str
  host::Ref old_path;  // exact str, or null
  uint32_t change_type = kModified;
  bool is_directory = false;
  std::optional<uint64_t> size;
  double timestamp = 0.0;
  uint64_t sequence = 0;
  std::vector<std::string> tags;
  std::vector<std::pair<std::string, std::string>> metadata;
};

PyTypeObject* file_change_type_type();
PyTypeObject* file_data_type();

// The file watcher's process-wide record counter: returns the current
// number and advances it.
uint64_t take_sequence();
// Seconds since the Unix epoch; 0.0 for a clock set before it.
double timestamp_now();

// A record by the `now` rule: current time, next sequence number, no tags,
// no metadata. `path` and `old_path` (may be null) are str objects.
host::Ref make_file_data(host::Ref path, host::Ref old_path, uint32_t kind, bool is_directory,
                         std::optional<uint64_t> size);

bool is_file_data(PyObject* obj);
const FileRecord& file_record(PyObject* file_data);

}  // namespace file_watcher
