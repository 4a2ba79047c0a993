// FileChangeType and FileData: the file watcher's change kinds and records.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../host/ref.hpp"
#include "../watch/record_support.hpp"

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

// The record's native fields: the shared ones and a file's own.
struct FileRecord : watch::RecordFields {
  FileRecord() { change_type = kModified; }

  bool is_directory = false;
  std::optional<uint64_t> size;
};

PyTypeObject* file_change_type_type();
PyTypeObject* file_data_type();

// The file watcher's process-wide record counter: returns the current
// number and advances it.
uint64_t take_sequence();

// A record by the `now` rule: current time, next sequence number, no tags,
// no metadata (but "origin": "resync" for a record found by a resync).
// `path` and `old_path` (may be null) are str objects.
host::Ref make_file_data(host::Ref path, host::Ref old_path, uint32_t kind, bool is_directory,
                         std::optional<uint64_t> size, bool resync = false);

bool is_file_data(PyObject* obj);
const FileRecord& file_record(PyObject* file_data);

}  // namespace file_watcher
