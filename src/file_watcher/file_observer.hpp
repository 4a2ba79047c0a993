// FileObserver and FileObserverWrapper.
#pragma once

#include <Python.h>

namespace file_watcher {

PyTypeObject* file_observer_type();
PyTypeObject* file_observer_wrapper_type();

}  // namespace file_watcher
