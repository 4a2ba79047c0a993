// FolderChangeType and FolderData: the folder watcher's change kinds and
// records. Folder kinds are numbered on their own (1 is DELETED here, while
// it is MODIFIED among file kinds) and folder records take their sequence
// numbers from their own counter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../host/ref.hpp"
#include "../watch/record_support.hpp"

namespace folder_watcher {

enum FolderKind : uint32_t {
  kCreated = 0,
  kDeleted = 1,
  kRenamed = 2,
  kMovedIn = 3,
  kMovedOut = 4,
  kAttrib = 5,
  kContent = 6,
};
constexpr uint32_t kKindCount = 7;

// "CREATED" ... "CONTENT", "UNKNOWN" above 6.
const char* folder_kind_name(uint32_t kind);

// The record's native fields: the shared ones and a folder's own.
struct FolderRecord : watch::RecordFields {
  FolderRecord() { change_type = kContent; }

  std::optional<uint64_t> file_count;
  std::optional<uint64_t> child_folder_count;
};

PyTypeObject* folder_change_type_type();
PyTypeObject* folder_data_type();

// FOLDER_SEQUENCE: returns the current number and advances it.
uint64_t take_folder_sequence();

// A record by the `now` rule: current time, next folder sequence number, no
// counts, tags or metadata (but "origin": "resync" for a record found by a
// resync). `path` and `old_path` (may be null) are str.
host::Ref make_folder_data(host::Ref path, host::Ref old_path, uint32_t kind, bool resync = false);

bool is_folder_data(PyObject* obj);
const FolderRecord& folder_record(PyObject* folder_data);

}  // namespace folder_watcher
