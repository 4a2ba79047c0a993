// Forced unwinds: how a thread that has to end (pthread_exit, or the
// interpreter ending a thread that asks for its lock while it finalizes) is
// unwound through our frames. Such an unwind must never be swallowed (the
// runtime aborts the process with "FATAL: exception not rethrown") and
// carries no C++ object. No Python here: the pure C++ platform code needs it
// too.
#pragma once

#include <exception>

namespace host {

// Inside a catch block: whether the exception in flight is a forced unwind
// (or any other exception that is not a C++ one). Asked this way rather than
// with the usual `catch (abi::__forced_unwind&)`, because binding a reference
// to the object the unwind does not have is undefined behaviour;
// current_exception() is the one query that checks the exception's kind
// before reading it.
inline bool forced_unwind_in_flight() noexcept { return !std::current_exception(); }

// Call first in a catch-all block: a forced unwind goes on from here,
// anything else returns to the block.
inline void continue_forced_unwind() {
  if (forced_unwind_in_flight()) throw;
}

}  // namespace host
