// FolderSubject.
#pragma once

#include <Python.h>

#include "../../host/ref.hpp"

namespace folder_watcher {

PyTypeObject* folder_subject_type();

// Builds a FolderSubject from the constructor's six arguments (any may be
// null: absent). `tags_name` names the tags argument in errors ("_tags" for
// the class, "tags" for from_foldersystem). With auto_start the dispatcher is
// started and a failed start is discarded.
host::Ref build_folder_subject(PyObject* paths, PyObject* backend, PyObject* change_types,
                               PyObject* tags, const char* tags_name, PyObject* interval,
                               PyObject* auto_start);

}  // namespace folder_watcher
