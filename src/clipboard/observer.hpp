// ClipObserver: a callable observer that routes clipboard records by kind.
#pragma once

#include <Python.h>

namespace clipboard {

PyTypeObject* clip_observer_type();

}  // namespace clipboard
