// FileDispatcher and SubscriptionHandle: the file watcher's use of the
// shared dispatcher skeleton (watch/dispatcher.hpp).
#pragma once

#include <Python.h>

#include "../../host/ref.hpp"
#include "../watch/binding.hpp"

namespace file_watcher {

PyTypeObject* file_dispatcher_type();
PyTypeObject* subscription_handle_type();

// A stopped FileDispatcher built from already parsed arguments.
host::Ref new_file_dispatcher(watch::DispatcherArgs args);

}  // namespace file_watcher
