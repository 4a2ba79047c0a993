/*
 * Declares accessors for the four clock-like scheduler type objects defined in schedulers.cpp.
 */
#pragma once

#include <Python.h>

namespace core {

PyTypeObject* immediate_scheduler_type();
PyTypeObject* current_thread_scheduler_type();
PyTypeObject* async_scheduler_type();
PyTypeObject* thread_pool_scheduler_type();

}  // namespace core
