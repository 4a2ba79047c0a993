// from_filesystem and write_to_filesystem.
#pragma once

#include <Python.h>

namespace file_watcher {

extern PyMethodDef from_filesystem_def;
extern PyMethodDef write_to_filesystem_def;

}  // namespace file_watcher
