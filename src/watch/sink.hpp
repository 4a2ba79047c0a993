// What the watchers' sinks (write_to_filesystem, write_to_foldersystem)
// share beyond source_support::SinkClasses: the mode every handler is given.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "../../host/convert.hpp"
#include "../../host/ref.hpp"
#include "../source_support/sink_classes.hpp"

namespace watch {

struct SinkSettings {
  std::string mode;
};
using SinkHandler = source_support::SinkHandler<SinkSettings>;

// Base of both watchers' sink structs.
struct WatcherSink : source_support::SinkDefaults {
  using Settings = SinkSettings;
  static int visit(const Settings&, visitproc, void*) { return 0; }  // no Python references
};

// The operator write_to_...() returns; `mode_obj` (null: "create") is
// checked here, `dispatcher` is kept for the caller and never used.
template <class Sink>
host::Ref make_sink_operator(PyObject* mode_obj, PyObject* dispatcher) {
  std::string mode = "create";
  if (mode_obj && !host::to_string(mode_obj, "mode", mode)) return {};
  return source_support::SinkClasses<Sink>::make_operator(SinkSettings{std::move(mode)},
                                                          host::Ref::borrow(dispatcher));
}

}  // namespace watch
