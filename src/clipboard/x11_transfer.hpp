// What tkinter cannot do with the CLIPBOARD selection, done through libX11
// directly on a connection of our own. No Python here.
//
// Tk 8.6 refuses a selection property over 400 KB ("selection property too
// large") and leaves the transfer where it stopped: the property stays on its
// requestor window, and an owner in an INCR transfer waits for ever for it to
// be deleted. `read_clipboard` deletes that property (and every chunk the
// owner puts after it) so the owner can finish, then asks for UTF8_STRING on
// a window of its own and takes the answer whole, INCR included.
//
// Tk waits about five idle seconds for an owner that does not answer, and
// has no per-read timeout. `end_tk_wait` sends the Tk client's windows the
// answer a refusing owner would send (SelectionNotify with no property),
// which ends that wait at once; the caller knows the refusal was its own.
#pragma once

#include <chrono>
#include <string>

namespace clipboard::x11 {

struct Transfer {
  enum class Status {
    done,       // `data` holds the selection's bytes
    failed,     // `error` says why (no libX11, the owner went quiet, ...)
    lost,       // the X connection broke
  };
  Status status = Status::failed;
  bool text = true;  // false: the owner answered with another type (image data, say)
  bool utf8 = true;  // false: the bytes are Latin-1 (type STRING)
  std::string data;
  std::string error;
};

// `tk_window` is any window of the Tk client (its root's `winfo id`, 0 for
// none); the display is $DISPLAY. Gives up when the owner sends nothing for
// `idle`. Blocking: call without the interpreter lock.
Transfer read_clipboard(unsigned long tk_window, std::chrono::milliseconds idle);

// Ends a pending Tk read of CLIPBOARD (targets UTF8_STRING and STRING) made
// by the client owning `tk_window`. False when no X connection could be used.
// Thread-safe; blocking only for a round trip.
bool end_tk_wait(unsigned long tk_window);

// Whether $DISPLAY can be opened now (a connection is made and closed).
bool display_reachable();

}  // namespace clipboard::x11
