// The hidden Tk root the clipboard thread keeps, and the reads and writes
// made through it. Everything here runs on the clipboard thread with the
// interpreter lock held, except where a member says otherwise.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../../host/mutex.hpp"
#include "../../host/ref.hpp"
#include "io.hpp"

namespace clipboard::io {

// How long a read waits for the selection owner before it is ended (Tk
// itself waits five idle seconds).
inline constexpr auto kOwnerPatience = std::chrono::milliseconds(1000);

// The ending of Tk's wait for a selection owner that does not answer: the
// read's waiter sends it, the clipboard thread closes it once Tk's part of
// the read is over, so that no ending is left to cut short the next read.
class OwnerWait {
 public:
  // The waiter, interpreter lock released: ends Tk's wait through `window`
  // (a window of the kept root, 0 none) unless Tk's part is over.
  void end(unsigned long window);
  // Whether the waiter has ended Tk's wait so far.
  bool ended() const { return ended_.load(); }
  // Tk's part of the read is over: no ending is sent from now on. True when
  // the waiter ended Tk's wait.
  bool finish();

 private:
  // Orders the waiter's ending with the end of Tk's part. Leaf lock, never
  // held across a Python call.
  host::Mutex mutex_;
  std::atomic<bool> ended_{false};
  bool finished_ = false;
};

// What a read found, when it went through.
struct ReadOutcome {
  bool unanswered = false;  // an owner but no text
  Snapshot snapshot;
};

class KeptRoot {
 public:
  // `on_new_root` is told the display of every root made.
  explicit KeptRoot(std::function<void(std::string)> on_new_root)
      : on_new_root_(std::move(on_new_root)) {}

  // False with the Python exception set.
  bool read(OwnerWait& wait, ReadOutcome& out);
  bool write(const std::string& text);

  // Our last write is still on the clipboard: Tk must be let answer paste
  // requests (pump) until another program takes it.
  bool owned() const { return owned_; }
  void pump();
  // At exit: paste requests already queued are answered, then the root goes.
  void close();
  // The interpreter is going away without our exit hook having run: touch no
  // Python object; the root is abandoned, not released.
  void abandon();

  // A window of the kept root, 0 none. Any thread.
  unsigned long window() const { return tk_window_.load(); }

 private:
  bool ensure_root();
  void check_root();
  void drop_root();
  void destroy_root(host::Ref& root);
  void release_root(host::Ref& root);
  bool offers_text();
  bool read_directly(ReadOutcome& out);

  const std::function<void(std::string)> on_new_root_;
  std::atomic<unsigned long> tk_window_{0};
  host::Ref root_;       // the kept root
  host::Ref tk_module_;  // the tkinter module that made it
  std::string root_display_;  // DISPLAY when it was made ("" none)
  bool owned_ = false;
  host::Ref stamp_;      // its ownership time, to notice another owner
  std::vector<PyObject*> kept_interpreters_;  // never released, see release_root
};

}  // namespace clipboard::io
