// The only place that touches the desktop clipboard: plain text through the
// host interpreter's tkinter module.
//
// Every tkinter call of the process runs on one clipboard thread, whichever
// thread asks. Tk answers another program's paste request only while the
// display that owns the clipboard keeps processing events, and a read made on
// another thread than the owning one waits for an answer that never comes
// (then fails after seconds, holding the interpreter lock). So the thread
// that wrote keeps its hidden root alive and pumps its events until the next
// write, until another program takes the clipboard, or until interpreter
// exit; reads on the same thread are answered by Tk locally.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "../../host/ref.hpp"

#include "types.hpp"

namespace clipboard::io {

inline constexpr const char* kBackendName = "polling";

// What a read found: TEXT with the str tkinter returned (its UTF-8 form is
// known to exist), or CLEAR with none when the clipboard holds nothing
// tkinter can deliver as text. The str is handed over as it is: a large
// clipboard is not copied on every poll.
struct Snapshot {
  uint8_t kind = kClear;
  host::Ref text;  // a str for TEXT, null for CLEAR

  // The text as UTF-8 (empty for CLEAR). Interpreter lock held.
  std::string_view utf8() const;
};

// Both are called with the interpreter lock held; it is released while the
// clipboard thread works. False means a Python exception is set: the failure
// of importing tkinter, Tk() or withdraw() for `read`; of any step before
// destroy() for `write_text`.
bool read(Snapshot& out);
bool write_text(const std::string& text);

}  // namespace clipboard::io
