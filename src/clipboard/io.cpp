#include "io.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/mutex.hpp"
#include "../../host/shutdown.hpp"
#include "../platform/x11_library.hpp"
#include "kept_root.hpp"
#include "tk_calls.hpp"
#include "x11_transfer.hpp"

namespace clipboard::io {
namespace {

using host::Ref;
using Clock = std::chrono::steady_clock;

// While this process owns the clipboard, the clipboard thread lets Tk process
// its root's events at least this often, so other programs' paste requests
// are answered promptly.
constexpr auto kPumpPeriod = std::chrono::milliseconds(20);
// How often the end of Tk's wait for a silent owner is sent again while
// tkinter still waits.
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
  Ref error;  // the failure; null with !ok means "no interpreter to report it"
  std::string lost_display;  // set when the display went away under the job
  ReadOutcome found;
  OwnerWait owner_wait;
};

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
      job.owner_wait.end(root_.window());
      lock.lock();
      end_at = Clock::now() + kResendPeriod;
    }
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
      Ref done = tk::call1(atexit.get(), "register", hook.get());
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
        if (root_.owned()) {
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
      if (closing || (root_.owned() && Clock::now() >= next_pump)) {
        std::deque<Job*> refused;
        {
          host::PythonEntry entry;
          if (!entry.ok()) return abandon();
          if (closing) {
            refused = refuse_pending();
            // Paste requests already queued for the kept root are answered
            // before it goes.
            root_.close();
          } else {
            root_.pump();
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
  void abandon() { root_.abandon(); }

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
      job.ok = job.kind == Job::Kind::read ? root_.read(job.owner_wait, job.found)
                                           : root_.write(job.text);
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
  // Used on the clipboard thread with the interpreter lock held, but for its
  // window.
  KeptRoot root_{[this](std::string name) {
    host::LockHoldingGil lock(mutex_);  // interpreter lock held
    display_ = std::move(name);
  }};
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
  if (job.found.unanswered) return ReadResult::unanswered;
  out = std::move(job.found.snapshot);
  return ReadResult::ok;
}

bool write_text(const std::string& text) {
  Job job(Job::Kind::write, text);
  return ClipboardThread::instance().run(job);
}

}  // namespace clipboard::io