// FolderObserver (with hooks) and FolderObserverWrapper.
#pragma once

#include <Python.h>

namespace folder_watcher {

PyTypeObject* folder_observer_type();
PyTypeObject* folder_observer_wrapper_type();

}  // namespace folder_watcher
