// The clipboard's only way to the desktop: plain text through the host
// interpreter's tkinter module.
//
// Every tkinter call of the process runs on one clipboard thread, whichever
// thread asks, through one hidden Tk root that the thread keeps until
// interpreter exit (or until Tk reports it broken). Tk answers another
// program's paste request only while the display that owns the clipboard
// keeps processing events, and a read made on another thread than the owning
// one waits for an answer that never comes; so after a write the thread pumps
// the root's events until another program takes the clipboard, and its reads
// of its own text are answered by Tk locally. One root for the process also
// keeps memory flat: Tcl never gives back all of a deleted interpreter.
//
// The root and the reads and writes made through it are kept_root.hpp's; the
// tkinter calls they make, tk_calls.hpp's; the thread, its queue and its
// lifetime, io.cpp's.
//
// What Tk cannot do is done through libX11 directly (x11_transfer.hpp): text
// over Tk's 400 KB limit is read on a connection of our own, and a read from
// an owner that does not answer is ended after about a second. A lost X
// connection parks the clipboard thread for good (see park_after_loss) and
// later calls start afresh once the display is back.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "../../host/ref.hpp"

#include "change_type.hpp"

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

enum class ReadResult {
  ok,          // `out` holds TEXT or CLEAR
  failed,      // a Python exception is set: importing tkinter, Tk() or withdraw() failed
  unanswered,  // the clipboard has an owner but no text came (it did not answer,
               // refused, or sent what could not be read); no exception is set
  lost,        // the X display went away: a RuntimeError naming it is set
};

// Both are called with the interpreter lock held; it is released while the
// clipboard thread works. `write_text` false means a Python exception is set
// (the failure of any step before update() returned, or a lost display).
ReadResult read(Snapshot& out);
bool write_text(const std::string& text);

}  // namespace clipboard::io
