// from_foldersystem and write_to_foldersystem.
#pragma once

#include <Python.h>

namespace folder_watcher {

extern PyMethodDef from_foldersystem_def;
extern PyMethodDef write_to_foldersystem_def;

}  // namespace folder_watcher
