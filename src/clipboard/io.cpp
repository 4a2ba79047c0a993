#include "io.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/mutex.hpp"
#include "../../host/shutdown.hpp"
#include "../platform/x11_library.hpp"
#include "x11_transfer.hpp"

namespace clipboard::io {
namespace {

using host::Ref;
using Clock = std::chrono::steady_clock;

// While this process owns the clipboard, the clipboard thread lets Tk process
// its root's events at least this often, so other programs' paste requests
// are answered promptly.
constexpr auto kPumpPeriod = std::chrono::milliseconds(20);
// How long a read waits for the selection owner before it is ended (Tk
// itself waits five idle seconds), and how often the end is sent again while
// tkinter still waits.
constexpr auto kOwnerPatience = std::chrono::milliseconds(1000);
constexpr auto kResendPeriod = std::chrono::milliseconds(200);
// How long interpreter exit waits for the clipboard thread to destroy its
// root. A Tk call stuck on an unresponsive selection owner must not hold the
// process for ever.
constexpr auto kExitDeadline = std::chrono::seconds(2);

struct Job {
  enum class Kind { read, write };
  Job(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  Kind kind;
  std::string text;  // what to write
  // Written by the clipboard thread, read by the waiter once `done` is set
  // (under the mutex, which orders the two).
  bool done = false;
  bool started = false;  // the clipboard thread has taken it (mutex)
  bool ok = false;
  bool unanswered = false;  // a read that found an owner but no text
  Ref error;  // the failure; null with !ok means "no interpreter to report it"
  std::string lost_display;  // set when the display went away under the job
  Snapshot snapshot;
  // The waiter ended Tk's wait for the owner (under abort_mutex_), and Tk's
  // part of the read is over so no more endings may be sent (same mutex).
  std::atomic<bool> aborted{false};
  bool tk_finished = false;
};

// The display Tk connects to, as Tk() finds it.
std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name && *name ? name : "";
}

// The display whose loss parked the last clipboard thread; empty when none.
// Interpreter lock held.
std::string& lost_display() {
  static std::string* name = new std::string();
  return *name;
}

void set_lost_error(const std::string& name) {
  PyErr_Format(PyExc_RuntimeError,
               "the X display \"%s\" was lost; the clipboard can be used again once it is back",
               name.c_str());
}

// A Tk selection failure that means "no text here": nobody owns the
// clipboard, or the owner has no text form of it.
bool is_no_text_message(const std::string& message) {
  return message.find("selection doesn't exist or form") != std::string::npos;
}

bool is_too_large_message(const std::string& message) {
  return message.find("selection property too large") != std::string::npos;
}

// The pending exception's text, leaving it set.
std::string pending_message() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  std::string text;
  if (value) {
    Ref str = Ref::steal(PyObject_Str(value));
    const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (utf8) text = utf8;
    if (!utf8) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return text;
}

// Calls a method by name with no arguments; the name is looked up on the
// object at call time, as the module may be a stand-in.
Ref call0(PyObject* obj, const char* name) {
  return Ref::steal(PyObject_CallMethod(obj, name, nullptr));
}

Ref call1(PyObject* obj, const char* name, PyObject* arg) {
  Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!method) return {};
  return Ref::steal(PyObject_CallOneArg(method.get(), arg));
}

// root.clipboard_get(type=...).
Ref clipboard_get(PyObject* root, const char* type) {
  Ref method = Ref::steal(PyObject_GetAttrString(root, "clipboard_get"));
  if (!method) return {};
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s}", "type", type));
  if (!kwargs) return {};
  Ref args = Ref::steal(PyTuple_New(0));
  if (!args) return {};
  return Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
}

// When this process owns the clipboard Tk answers TIMESTAMP locally with the
// time it took ownership; once another program owns it the answer differs or
// the call fails.
Ref ownership_stamp(PyObject* root) { return clipboard_get(root, "TIMESTAMP"); }

// A failed call whose exception is not wanted.
void discard_error() {
  if (PyErr_Occurred()) PyErr_Clear();
}

class ClipboardThread;
thread_local ClipboardThread* t_clipboard_thread = nullptr;

class ClipboardThread {
 public:
  // Never destroyed: the thread may outlive static destruction at exit.
  // Interpreter lock held.
  static ClipboardThread& instance() {
    static ClipboardThread* self = nullptr;
    static pid_t owner = 0;
    pid_t pid = getpid();
    if (!self || owner != pid) {
      // A forked child has no clipboard thread, and its copy of the parent's
      // state (a Tk root of a thread that does not exist here, perhaps a
      // mutex locked at the fork) must not be touched: the child starts
      // afresh and the copy is left as it is.
      self = new ClipboardThread();
      owner = pid;
    } else if (std::string name; self->lost(name)) {
      // Its thread is parked for good with its Tk state; both are abandoned.
      lost_display() = name;
      self = new ClipboardThread();
    }
    return *self;
  }

  // Runs `job` on the clipboard thread. Caller holds the interpreter lock.
  bool run(Job& job) {
    if (std::this_thread::get_id() == thread_id_.load()) {
      // Re-entered from Python code that a tkinter call ran on this thread.
      execute(job);
      return finish_for_caller(job);
    }
    if (!ensure_started()) return false;
    {
      std::unique_lock<host::Mutex> lock = host::unique_lock_holding_gil(mutex_);
      if (state_ == State::closed) return closed_error();
      if (state_ == State::lost) {
        set_lost_error(display_);
        return false;
      }
      queue_.push_back(&job);
      wake_.notify_one();
    }
    {
      host::GilRelease released;
      wait_for(job);
    }
    return finish_for_caller(job);
  }

  // Asks the thread to end, without waiting for it. Interpreter lock held.
  void request_close() {
    host::LockHoldingGil lock(mutex_);
    if (state_ != State::lost) state_ = State::closed;
    wake_.notify_all();
  }

  // Interpreter exit: the root kept for other programs is destroyed on the
  // thread that made it, and nothing of Tk is left for finalization.
  // Interpreter lock held.
  void close_at_exit() {
    bool was_running;
    {
      host::LockHoldingGil lock(mutex_);
      was_running = state_ == State::running;
      state_ = State::closed;
      wake_.notify_all();
    }
    if (!was_running) return;
    // Declared in this order so the wait's mutex is let go before the
    // interpreter lock is taken back: a polling thread holding the
    // interpreter lock may be asking for that mutex.
    host::GilRelease released;
    std::unique_lock<host::Mutex> lock(mutex_);
    finished_.wait_for(lock, kExitDeadline, [&] { return exited_; });
  }

 private:
  enum class State { idle, running, closed, lost };

  bool lost(std::string& name) {
    host::LockHoldingGil lock(mutex_);  // interpreter lock held
    if (state_ != State::lost) return false;
    name = display_;
    return true;
  }

  bool finish_for_caller(Job& job) {
    if (!job.lost_display.empty()) {
      set_lost_error(job.lost_display);
      return false;
    }
    if (job.ok) return true;
    if (!job.error) return closed_error();
    host::restore_exception(std::move(job.error));
    return false;
  }

  static bool closed_error() {
    PyErr_SetString(PyExc_RuntimeError,
                    "the clipboard cannot be used while the interpreter shuts down");
    return false;
  }

  static PyObject* exit_hook(PyObject*, PyObject*) {
    instance().close_at_exit();
    Py_RETURN_NONE;
  }

  // Waits for `job` with the interpreter lock released. Tk has no timeout of
  // its own shorter than five idle seconds, so a read that keeps Tk waiting
  // for the owner longer than kOwnerPatience is ended from here; the ending
  // is sent again while tkinter still waits (it asks twice, for UTF8_STRING
  // and then STRING).
  void wait_for(Job& job) {
    std::unique_lock<host::Mutex> lock(mutex_);
    std::optional<Clock::time_point> end_at;
    const bool read = job.kind == Job::Kind::read;
    while (!job.done) {
      if (read && job.started && !end_at) end_at = Clock::now() + kOwnerPatience;
      if (!end_at) {
        finished_.wait(lock, [&] { return job.done || (read && job.started); });
        continue;
      }
      if (finished_.wait_until(lock, *end_at, [&] { return job.done; })) break;
      lock.unlock();
      end_tk_wait(job);
      lock.lock();
      end_at = Clock::now() + kResendPeriod;
    }
  }

  void end_tk_wait(Job& job) {
    unsigned long window = tk_window_.load();
    std::lock_guard<host::Mutex> lock(abort_mutex_);
    if (job.tk_finished) return;
    job.aborted.store(true);
    if (window) x11::end_tk_wait(window);
  }

  // Tk's part of a read is over: no ending is sent from now on. True when
  // the waiter ended Tk's wait. Interpreter lock held.
  bool finish_tk_part(Job& job) {
    host::LockHoldingGil lock(abort_mutex_);
    job.tk_finished = true;
    return job.aborted.load();
  }

  // Called by Xlib (through our I/O error handler) on the thread whose call
  // found a display's connection lost, when nobody protected that display.
  static void on_lost_display(platform::x11::Display*) {
    if (ClipboardThread* self = t_clipboard_thread) self->park_after_loss();
    // Any other thread's display: the handler installed before ours decides.
  }

  // The display under Tk is gone. Returning would hand control back to Xlib
  // and Tk, which do not expect a dead display (Xlib's next step is exit()),
  // and unwinding (longjmp, exception, thread exit) would cross Tcl's and
  // Xlib's C frames with their state half-changed. So this thread stops
  // here for good: every waiter is told, the interpreter lock is given up
  // if held, exit no longer counts the thread as inside Python, and the
  // thread's Tk state is abandoned where it is. The next clipboard call
  // makes a new clipboard thread once the display is back.
  [[noreturn]] void park_after_loss() {
    // The interpreter lock goes first (Xlib calls us from inside a tkinter
    // call that holds it): the mutex below is never waited for with it held.
    host::leave_python_for_good();
    {
      std::lock_guard<host::Mutex> lock(mutex_);
      state_ = State::lost;
      auto tell = [this](Job* job) {
        job->lost_display = display_.empty() ? std::string("(unknown)") : display_;
        job->ok = false;
        job->done = true;
      };
      if (current_) tell(current_);
      for (Job* job : queue_) tell(job);
      queue_.clear();
      exited_ = true;
      finished_.notify_all();
    }
    for (;;) ::pause();
  }

  // Starts the thread on first use. Interpreter lock held.
  bool ensure_started() {
    {
      host::LockHoldingGil lock(mutex_);  // interpreter lock held
      if (state_ == State::running) return true;
      if (state_ == State::closed) return closed_error();
    }
    if (!lost_display().empty()) {
      // A display was lost under an earlier clipboard thread: start afresh
      // only once one can be reached again.
      bool back;
      {
        host::GilRelease released;
        back = x11::display_reachable();
      }
      if (!back) {
        set_lost_error(lost_display());
        return false;
      }
      lost_display().clear();
    }
    if (!hook_registered_) {
      // Registered after the library's own exit hook, so it runs before it:
      // the clipboard thread can still take the interpreter lock to destroy
      // its root, and polling threads find the clipboard closed.
      static PyMethodDef def = {"_tidewire_clipboard_exit", exit_hook, METH_NOARGS,
                                "Destroys the clipboard thread's Tk root at exit."};
      Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
      if (!atexit) return false;
      Ref hook = Ref::steal(PyCFunction_New(&def, nullptr));
      if (!hook) return false;
      Ref done = call1(atexit.get(), "register", hook.get());
      if (!done) return false;
      hook_registered_ = true;
    }
    // Before Tk opens its display: Xlib's default for a lost connection is
    // exit(), which would end the whole program from this thread.
    if (const platform::x11::Xlib* lib = platform::x11::xlib(nullptr)) {
      platform::x11::install_error_handlers(*lib);
      platform::x11::set_unprotected_loss_hook(&on_lost_display);
    }
    if (!exit_token_) {
      // The library's exit machinery stops the thread too, should the hook
      // above not have run; by then it may no longer enter Python, so it
      // abandons its root instead of destroying it. Registered before our
      // mutex is taken: the registry has a mutex of its own.
      exit_token_ = host::stop_at_exit([] { instance().request_close(); });
    }
    host::LockHoldingGil lock(mutex_);  // interpreter lock held
    if (state_ != State::idle) return state_ == State::running ? true : closed_error();
    try {
      std::thread([this] { thread_main(); }).detach();
    } catch (const std::system_error& e) {
      PyErr_Format(PyExc_RuntimeError, "failed to spawn thread: %s", e.what());
      return false;
    }
    state_ = State::running;
    return true;
  }

  void complete(Job* job) {
    std::lock_guard<host::Mutex> lock(mutex_);
    job->done = true;
    finished_.notify_all();
  }

  void thread_main() {
    thread_id_.store(std::this_thread::get_id());
    t_clipboard_thread = this;
    try {
      loop();
    } catch (...) {
      host::continue_forced_unwind();  // the interpreter is ending this thread
      // Nothing can be reported from here; waiters are released below.
    }
    fail_all_pending();
    std::lock_guard<host::Mutex> lock(mutex_);
    state_ = State::closed;
    exited_ = true;
    finished_.notify_all();
  }

  void loop() {
    auto next_pump = Clock::now() + kPumpPeriod;
    for (;;) {
      Job* job = nullptr;
      bool closing = false;
      {
        std::unique_lock<host::Mutex> lock(mutex_);
        auto ready = [&] { return !queue_.empty() || state_ == State::closed; };
        if (owned_) {
          wake_.wait_until(lock, next_pump, ready);
        } else {
          wake_.wait(lock, ready);
        }
        closing = state_ == State::closed;
        if (!closing && !queue_.empty()) {
          job = queue_.front();
          queue_.pop_front();
          job->started = true;
          current_ = job;
          finished_.notify_all();  // its waiter starts counting the owner's patience
        }
      }
      if (job) {
        bool entered;
        {
          host::PythonEntry entry;
          entered = entry.ok();
          if (entered) execute(*job);
        }
        {
          std::lock_guard<host::Mutex> lock(mutex_);
          current_ = nullptr;
        }
        // Completed once the interpreter lock is given back, so the waiter
        // takes it at once instead of waking up only to wait for it.
        complete(job);
        if (!entered) return abandon();
      }
      if (closing || (owned_ && Clock::now() >= next_pump)) {
        std::deque<Job*> refused;
        {
          host::PythonEntry entry;
          if (!entry.ok()) return abandon();
          if (closing) {
            refused = refuse_pending();
            // Paste requests already queued for the kept root are answered
            // before it goes: a program left waiting for an answer that never
            // comes stalls for seconds (Tk's own requests give up after five).
            if (owned_ && root_) Ref updated = call0(root_.get(), "update");
            discard_error();
            drop_root();
          } else {
            pump();
          }
        }
        // Their waiters are woken with the interpreter lock given back.
        for (Job* job : refused) complete(job);
        if (closing) return;
        next_pump = Clock::now() + kPumpPeriod;
      }
    }
  }

  // The interpreter is going away without our exit hook having run: touch no
  // Python object; the kept root is abandoned, not released.
  void abandon() {
    (void)root_.release();
    (void)stamp_.release();
    (void)tk_module_.release();
  }

  // Jobs queued when the clipboard closed get an exception (interpreter lock
  // held by this thread through PythonEntry); the caller completes them.
  std::deque<Job*> refuse_pending() {
    std::deque<Job*> pending;
    {
      host::LockHoldingGil lock(mutex_);
      pending.swap(queue_);
    }
    for (Job* job : pending) {
      closed_error();
      job->error = host::fetch_exception();
    }
    return pending;
  }

  // Last resort when Python cannot be entered: waiters report the failure.
  void fail_all_pending() {
    std::deque<Job*> pending;
    {
      std::lock_guard<host::Mutex> lock(mutex_);
      pending.swap(queue_);
    }
    for (Job* job : pending) complete(job);
  }

  void execute(Job& job) {
    try {
      job.ok = job.kind == Job::Kind::read ? do_read(job) : do_write(job.text);
    } catch (...) {
      host::continue_forced_unwind();
      host::set_error_from_current_exception();
      job.ok = false;
    }
    if (!job.ok) {
      host::ensure_error_set();
      job.error = host::fetch_exception();
    }
  }

  // Tk() makes itself tkinter's default root when there is none. Ours lives
  // on this thread only: a widget that Python code on another thread creates
  // without a master must not land on it.
  static void forget_default_root(PyObject* tkinter, PyObject* root) {
    Ref current = Ref::steal(PyObject_GetAttrString(tkinter, "_default_root"));
    if (current && current.get() == root) {
      if (PyObject_SetAttrString(tkinter, "_default_root", Py_None) < 0) discard_error();
    }
    discard_error();
  }

  // Ends a root's life on this thread. A Tcl interpreter deleted on another
  // thread than its own aborts the whole process, so when anything else still
  // holds the root (a cycle, a traceback kept by the caller), its interpreter
  // object is kept alive for good instead of being left to a collector that
  // may run on any thread.
  void release_root(Ref& root) {
    if (!root) return;
    Ref interp = Ref::steal(PyObject_GetAttrString(root.get(), "tk"));
    discard_error();
    root.reset();
    if (interp && Py_REFCNT(interp.get()) > 1) kept_interpreters_.push_back(interp.release());
    // Otherwise `interp` is the last reference and is freed here.
  }

  // The frames of a failed tkinter call hold the root as `self`; clearing
  // them (along the exception's chain) lets the root die here, with the
  // exception's lines kept.
  static void clear_traceback_frames(PyObject* exc) {
    Ref traceback = Ref::steal(PyImport_ImportModule("traceback"));
    if (!traceback) {
      discard_error();
      return;
    }
    Ref current = Ref::borrow(exc);
    for (int depth = 0; current && depth < 16; ++depth) {
      Ref tb = Ref::steal(PyException_GetTraceback(current.get()));
      if (tb) Ref done = call1(traceback.get(), "clear_frames", tb.get());
      discard_error();
      Ref next = Ref::steal(PyException_GetContext(current.get()));
      if (!next) next = Ref::steal(PyException_GetCause(current.get()));
      current = std::move(next);
    }
  }

  void destroy_root(Ref& root) {
    if (!root) return;
    // The exception of a pending failed step must not be lost by this call.
    Ref pending = host::fetch_exception();
    if (pending) clear_traceback_frames(pending.get());
    Ref result = call0(root.get(), "destroy");
    discard_error();
    release_root(root);
    host::restore_exception(std::move(pending));
  }

  // The kept root goes (at exit, or when Tk reports it broken); the next
  // call makes a new one.
  void drop_root() {
    stamp_.reset();
    owned_ = false;
    tk_window_.store(0);
    destroy_root(root_);
    tk_module_.reset();
  }

  // Lets Tk answer paste requests, and notices when another program has
  // taken the clipboard (then there is nothing left to serve).
  void pump() {
    Ref updated = call0(root_.get(), "update");
    discard_error();
    if (!stamp_) return;
    Ref now = ownership_stamp(root_.get());
    bool still_ours = now && PyObject_RichCompareBool(now.get(), stamp_.get(), Py_EQ) == 1;
    discard_error();
    if (!still_ours) {
      stamp_.reset();
      owned_ = false;
    }
  }

  static Ref new_root(PyObject* tkinter) {
    Ref root = call0(tkinter, "Tk");
    if (!root) return {};
    forget_default_root(tkinter, root.get());
    return root;
  }

  // Import tkinter (every call: the module may have been replaced by a
  // stand-in, or the other way round, and a root belongs to the module that
  // made it), then Tk() and withdraw() unless a root of that module is kept.
  bool ensure_root() {
    Ref tkinter = Ref::steal(PyImport_ImportModule("tkinter"));
    if (!tkinter) return false;
    if (root_ && tkinter.get() != tk_module_.get()) drop_root();
    if (root_) return true;
    std::string name = display_name();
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
    discard_error();
    tk_window_.store(window);
    {
      host::LockHoldingGil lock(mutex_);  // interpreter lock held
      display_ = name;
    }
    root_ = std::move(root);
    tk_module_ = std::move(tkinter);
    return true;
  }

  // After a failure Tk did not explain as a selection fault: a root that no
  // longer answers is replaced by the next call.
  void check_root() {
    Ref exists = call0(root_.get(), "winfo_exists");
    bool alive = exists && PyObject_IsTrue(exists.get()) == 1;
    discard_error();
    if (!alive) drop_root();
  }

  // Reads UTF8_STRING and, when the owner has no such form, STRING (as
  // tkinter's own clipboard_get does). Kept apart here so that a UTF8_STRING
  // transfer Tk gave up on ("too large") is not followed by a STRING request
  // that the owner, still waiting in that transfer, would never answer.
  bool do_read(Job& job) {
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
      if (is_no_text_message(message) && !job.aborted.load()) {
        value = clipboard_get(root_.get(), "STRING");
        if (!value) {
          message = pending_message();
          PyErr_Clear();
        }
      }
    }
    if (finish_tk_part(job)) {
      // Our endings of the wait may still be queued for Tk; they go now,
      // while no read is pending, so none ends the next read.
      Ref updated = call0(root_.get(), "update");
      discard_error();
      if (!value) {
        job.unanswered = true;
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
      discard_error();
    } else if (is_too_large_message(message)) {
      return read_directly(job);
    } else if (!is_no_text_message(message)) {
      // The owner did not answer, or answered with what Tk cannot read: the
      // clipboard is not known to be empty.
      job.unanswered = true;
      check_root();
      return true;
    }
    job.snapshot = std::move(found);
    return true;
  }

  // Tk turns a property of a type it does not know into words such as
  // "0x89 0x50 ".
  static bool looks_like_tk_hex(PyObject* str) {
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &size);
    if (!p || size < 3) return false;
    const char* end = p + size;
    while (p < end) {
      if (end - p < 3 || p[0] != '0' || p[1] != 'x') return false;
      p += 2;
      const char* digits = p;
      while (p < end && std::isxdigit(static_cast<unsigned char>(*p))) ++p;
      if (p == digits || p == end || *p != ' ') return false;
      ++p;
    }
    return true;
  }

  // Whether the owner lists a text form among its TARGETS.
  bool offers_text() {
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
  bool read_directly(Job& job) {
    unsigned long window = tk_window_.load();
    x11::Transfer transfer;
    {
      host::GilRelease released;
      transfer = x11::read_clipboard(window, kOwnerPatience);
    }
    if (transfer.status != x11::Transfer::Status::done) {
      job.unanswered = true;
      return true;
    }
    if (!transfer.text) {
      job.snapshot = Snapshot{};  // no text form: CLEAR
      return true;
    }
    const std::string& data = transfer.data;
    auto size = static_cast<Py_ssize_t>(data.size());
    Ref text = Ref::steal(transfer.utf8 ? PyUnicode_DecodeUTF8(data.data(), size, nullptr)
                                        : PyUnicode_DecodeLatin1(data.data(), size, nullptr));
    if (!text || !PyUnicode_AsUTF8AndSize(text.get(), nullptr)) {
      PyErr_Clear();  // bytes that are not text in the form they claim
      job.unanswered = true;
      return true;
    }
    job.snapshot.kind = kText;
    job.snapshot.text = std::move(text);
    return true;
  }

  bool do_write(const std::string& text) {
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
    discard_error();  // without a stamp the root is pumped until the next write
    return true;
  }

  host::Mutex mutex_;
  host::CondVar wake_;      // work for the clipboard thread
  host::CondVar finished_;  // a job started or done, or the thread gone
  std::deque<Job*> queue_;
  Job* current_ = nullptr;  // the job being executed (mutex)
  State state_ = State::idle;
  bool exited_ = false;
  std::string display_;  // the display of the kept root (mutex)
  std::atomic<std::thread::id> thread_id_{};
  bool hook_registered_ = false;  // interpreter lock held
  uint64_t exit_token_ = 0;
  // Orders a waiter's ending of Tk's wait with the end of Tk's part of the
  // read. Leaf lock, never held across a Python call.
  host::Mutex abort_mutex_;
  std::atomic<unsigned long> tk_window_{0};  // a window of the kept root, 0 none

  // Touched only on the clipboard thread with the interpreter lock held.
  Ref root_;     // the kept root
  Ref tk_module_;  // the tkinter module that made it
  bool owned_ = false;  // our last write is still on the clipboard: pump
  Ref stamp_;    // its ownership time, to notice another owner
  std::vector<PyObject*> kept_interpreters_;  // never released, see release_root
};

}  // namespace

std::string_view Snapshot::utf8() const {
  if (!text) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);  // cached by the str
  return data ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
}

ReadResult read(Snapshot& out) {
  Job job(Job::Kind::read, {});
  if (!ClipboardThread::instance().run(job)) {
    // A display lost earlier and not back yet fails the call before any job.
    bool lost = !job.lost_display.empty() || !lost_display().empty();
    return lost ? ReadResult::lost : ReadResult::failed;
  }
  if (job.unanswered) return ReadResult::unanswered;
  out = std::move(job.snapshot);
  return ReadResult::ok;
}

bool write_text(const std::string& text) {
  Job job(Job::Kind::write, text);
  return ClipboardThread::instance().run(job);
}

}  // namespace clipboard::io
