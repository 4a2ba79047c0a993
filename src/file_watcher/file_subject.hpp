// FileSubject.
#pragma once

#include <Python.h>

namespace file_watcher {

PyTypeObject* file_subject_type();

}  // namespace file_watcher
