// Forced unwinds: how a thread that has to end (pthread_exit, or the
// interpreter ending a thread that asks for its lock while it finalizes) is
// unwound through our frames. Such an unwind must never be swallowed (the
// runtime aborts the process with "FATAL: exception not rethrown") and
// carries no C++ object. No Python here: the pure C++ platform code needs it
// too.
#pragma once

#include <chrono>
#include <exception>
#include <thread>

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

// Never returns. For a thread that the interpreter has shut out for good: it
// asked for the interpreter lock back while the interpreter finalizes.
[[noreturn]] inline void park_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Runs `call`, a call into the interpreter that may give the interpreter lock
// away and ask for it back (any call that can run Python code, or a wait with
// the lock released), and parks the calling thread there if the interpreter
// shuts it out meanwhile.
//
// CPython 3.11 to 3.13 end such a thread with a forced unwind; 3.14 leaves it
// hanging inside the interpreter. An unwind would run our destructors on the
// way out without the lock: releasing references (on 3.12 freeing an object
// with no thread state faults at once), letting gates and flags go, after
// finalization may have freed the objects they belong to. Parked at the edge
// of our code, the thread runs none of that on any version: what it holds
// stays held and is never touched again, exactly as on 3.14. So nothing of
// ours should hold a mutex across such a call (lock_holding_gil in gil.hpp
// still takes the interpreter lock back holding its mutex), and the
// finalizing thread must never wait for what a parked thread holds.
template <class Call>
decltype(auto) park_if_shut_out(Call&& call) {
  try {
    return call();
  } catch (...) {
    if (forced_unwind_in_flight()) park_forever();
    throw;
  }
}

}  // namespace host
