// FolderDispatcher and FolderSubscriptionHandle: the folder watcher's use of
// the shared dispatcher skeleton (watch/dispatcher.hpp).
#pragma once

#include <Python.h>

#include "../../host/ref.hpp"
#include "../watch/binding.hpp"

namespace folder_watcher {

PyTypeObject* folder_dispatcher_type();
PyTypeObject* folder_subscription_handle_type();

// A stopped FolderDispatcher built from already parsed arguments.
host::Ref new_folder_dispatcher(watch::DispatcherArgs args);

bool is_folder_dispatcher(PyObject* obj);

}  // namespace folder_watcher
