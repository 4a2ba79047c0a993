#include "kept_root.hpp"

#include <cstdlib>
#include <mutex>

#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/quiet_call.hpp"
#include "change_type.hpp"
#include "tk_calls.hpp"
#include "x11_transfer.hpp"

namespace clipboard::io {
namespace {

using host::Ref;
using namespace tk;

// The display Tk connects to, as Tk() finds it.
std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name && *name ? name : "";
}

Ref new_root(PyObject* tkinter) {
  Ref root = call0(tkinter, "Tk");
  if (!root) return {};
  forget_default_root(tkinter, root.get());
  return root;
}

}  // namespace

void OwnerWait::end(unsigned long window) {
  std::lock_guard<host::Mutex> lock(mutex_);
  if (finished_) return;
  ended_.store(true);
  if (window) x11::end_tk_wait(window);
}

bool OwnerWait::finish() {
  host::LockHoldingGil lock(mutex_);
  finished_ = true;
  return ended_.load();
}

// Ends a root's life on this thread. A Tcl interpreter deleted on another
// thread than its own aborts the whole process, so when anything else still
// holds the root (a cycle, a traceback kept by the caller), its interpreter
// object is kept alive for good instead of being left to a collector that
// may run on any thread.
void KeptRoot::release_root(Ref& root) {
  if (!root) return;
  Ref interp = Ref::steal(PyObject_GetAttrString(root.get(), "tk"));
  host::drop_failure();
  root.reset();
  if (interp && Py_REFCNT(interp.get()) > 1) kept_interpreters_.push_back(interp.release());
  // Otherwise `interp` is the last reference and is freed here.
}

void KeptRoot::destroy_root(Ref& root) {
  if (!root) return;
  // The exception of a pending failed step must not be lost by this call.
  Ref pending = host::fetch_exception();
  if (pending) clear_traceback_frames(pending.get());
  Ref result = call0(root.get(), "destroy");
  host::drop_failure();
  release_root(root);
  host::restore_exception(std::move(pending));
}

// The kept root goes (at exit, or when Tk reports it broken); the next
// call makes a new one.
void KeptRoot::drop_root() {
  stamp_.reset();
  owned_ = false;
  tk_window_.store(0);
  destroy_root(root_);
  tk_module_.reset();
}

// Lets Tk answer paste requests, and notices when another program has
// taken the clipboard (then there is nothing left to serve).
void KeptRoot::pump() {
  Ref updated = call0(root_.get(), "update");
  host::drop_failure();
  if (!stamp_) return;
  Ref now = ownership_stamp(root_.get());
  bool still_ours = now && PyObject_RichCompareBool(now.get(), stamp_.get(), Py_EQ) == 1;
  host::drop_failure();
  if (!still_ours) {
    stamp_.reset();
    owned_ = false;
  }
}

void KeptRoot::close() {
  // A program left waiting for an answer that never comes stalls for
  // seconds (Tk's own requests give up after five).
  if (owned_ && root_) Ref updated = call0(root_.get(), "update");
  host::drop_failure();
  drop_root();
}

void KeptRoot::abandon() {
  (void)root_.release();
  (void)stamp_.release();
  (void)tk_module_.release();
}

// Import tkinter (every call: the module may have been replaced by a
// stand-in, or the other way round, and a root belongs to the module that
// made it), then Tk() and withdraw() unless a root of that module is kept.
// A root also belongs to the display it was made on: once DISPLAY names
// another one, writes through it would land where no program of the new
// display can paste them, and reads would report the old display's
// clipboard, both as successes.
bool KeptRoot::ensure_root() {
  Ref tkinter = Ref::steal(PyImport_ImportModule("tkinter"));
  if (!tkinter) return false;
  std::string name = display_name();
  if (root_ && (tkinter.get() != tk_module_.get() || name != root_display_)) drop_root();
  if (root_) return true;
  Ref root = new_root(tkinter.get());
  if (!root) return false;
  if (!call0(root.get(), "withdraw")) {
    // Every root is destroyed on its own thread, a failed one too.
    destroy_root(root);
    return false;
  }
  // Any window of Tk's connection leads to its hidden selection window.
  unsigned long window = 0;
  Ref id = call0(root.get(), "winfo_id");
  if (id && PyLong_Check(id.get())) window = PyLong_AsUnsignedLong(id.get());
  host::drop_failure();
  tk_window_.store(window);
  on_new_root_(name);
  root_ = std::move(root);
  tk_module_ = std::move(tkinter);
  root_display_ = std::move(name);
  return true;
}

// After a failure Tk did not explain as a selection fault: a root that no
// longer answers is replaced by the next call.
void KeptRoot::check_root() {
  Ref exists = call0(root_.get(), "winfo_exists");
  bool alive = exists && PyObject_IsTrue(exists.get()) == 1;
  host::drop_failure();
  if (!alive) drop_root();
}

// Reads UTF8_STRING and, when the owner has no such form, STRING (as
// tkinter's own clipboard_get does). Kept apart here so that a UTF8_STRING
// transfer Tk gave up on ("too large") is not followed by a STRING request
// that the owner, still waiting in that transfer, would never answer.
bool KeptRoot::read(OwnerWait& wait, ReadOutcome& out) {
  if (!ensure_root()) return false;
  // Tk answers from its own copy while it believes it owns the clipboard.
  // The pump's update ends in a round trip to the server, so the
  // SelectionClear of a program that took the clipboard before this read
  // is handled first.
  if (owned_) pump();
  std::string message;
  Ref value = clipboard_get(root_.get(), "UTF8_STRING");
  if (!value) {
    message = pending_message();
    PyErr_Clear();
    if (is_no_text_message(message) && !wait.ended()) {
      value = clipboard_get(root_.get(), "STRING");
      if (!value) {
        message = pending_message();
        PyErr_Clear();
      }
    }
  }
  if (wait.finish()) {
    // Our endings of the wait may still be queued for Tk; they go now,
    // while no read is pending, so none ends the next read.
    Ref updated = call0(root_.get(), "update");
    host::drop_failure();
    if (!value) {
      out.unanswered = true;
      return true;
    }
  }
  Snapshot found;  // CLEAR unless text comes back
  if (value) {
    // A result that is not a str, or a str without a UTF-8 form (lone
    // surrogates), is no text either; nor is data of another type that the
    // owner sent for every target (Tk renders it as hex words).
    if (PyUnicode_Check(value.get()) && PyUnicode_AsUTF8AndSize(value.get(), nullptr) &&
        !(looks_like_tk_hex(value.get()) && !offers_text())) {
      found.kind = kText;
      found.text = value;
    }
    host::drop_failure();
  } else if (is_too_large_message(message)) {
    return read_directly(out);
  } else if (!is_no_text_message(message)) {
    // The owner did not answer, or answered with what Tk cannot read: the
    // clipboard is not known to be empty.
    out.unanswered = true;
    check_root();
    return true;
  }
  out.snapshot = std::move(found);
  return true;
}

// Whether the owner lists a text form among its TARGETS.
bool KeptRoot::offers_text() {
  Ref targets = clipboard_get(root_.get(), "TARGETS");
  if (!targets) {
    PyErr_Clear();
    return false;
  }
  const char* names = PyUnicode_Check(targets.get()) ? PyUnicode_AsUTF8(targets.get()) : nullptr;
  if (!names) {
    PyErr_Clear();
    return false;
  }
  std::string list = std::string(" ") + names + " ";
  for (const char* form : {" UTF8_STRING ", " STRING ", " TEXT ", " text/plain;charset=utf-8 "}) {
    if (list.find(form) != std::string::npos) return true;
  }
  return false;
}

// Text too large for Tk, read on a connection of our own.
bool KeptRoot::read_directly(ReadOutcome& out) {
  unsigned long window = tk_window_.load();
  x11::Transfer transfer;
  {
    host::GilRelease released;
    transfer = x11::read_clipboard(window, kOwnerPatience);
  }
  if (transfer.status != x11::Transfer::Status::done) {
    out.unanswered = true;
    return true;
  }
  if (!transfer.text) {
    out.snapshot = Snapshot{};  // no text form: CLEAR
    return true;
  }
  const std::string& data = transfer.data;
  auto size = static_cast<Py_ssize_t>(data.size());
  Ref text = Ref::steal(transfer.utf8 ? PyUnicode_DecodeUTF8(data.data(), size, nullptr)
                                      : PyUnicode_DecodeLatin1(data.data(), size, nullptr));
  if (!text || !PyUnicode_AsUTF8AndSize(text.get(), nullptr)) {
    PyErr_Clear();  // bytes that are not text in the form they claim
    out.unanswered = true;
    return true;
  }
  out.snapshot.kind = kText;
  out.snapshot.text = std::move(text);
  return true;
}

bool KeptRoot::write(const std::string& text) {
  if (!ensure_root()) return false;
  Ref py_text = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  bool ok = py_text && call0(root_.get(), "clipboard_clear") &&
            call1(root_.get(), "clipboard_append", py_text.get()) &&
            call0(root_.get(), "update");
  if (!ok) {
    // A root that failed a write is not trusted with the next one.
    drop_root();
    return false;
  }
  owned_ = true;
  stamp_ = ownership_stamp(root_.get());
  host::drop_failure();  // without a stamp the root is pumped until the next write
  return true;
}


}  // namespace clipboard::io
