#include "io.hpp"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../../host/mutex.hpp"
#include "../../host/shutdown.hpp"

namespace clipboard::io {
namespace {

using host::Ref;
using Clock = std::chrono::steady_clock;

// While the clipboard thread keeps a written root alive, it lets Tk process
// that root's events at least this often, so other programs' paste requests
// are answered promptly.
constexpr auto kPumpPeriod = std::chrono::milliseconds(20);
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
  bool ok = false;
  Ref error;  // the failure; null with !ok means "no interpreter to report it"
  Snapshot snapshot;
};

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

// root.clipboard_get(type="TIMESTAMP"): when this process owns the clipboard
// Tk answers it locally with the time it took ownership; once another
// program owns it the answer differs or the call fails.
Ref ownership_stamp(PyObject* root) {
  Ref method = Ref::steal(PyObject_GetAttrString(root, "clipboard_get"));
  if (!method) return {};
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s}", "type", "TIMESTAMP"));
  if (!kwargs) return {};
  Ref args = Ref::steal(PyTuple_New(0));
  if (!args) return {};
  return Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
}

// A failed call whose exception is not wanted.
void discard_error() {
  if (PyErr_Occurred()) PyErr_Clear();
}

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
      host::LockHoldingGil lock(mutex_);
      if (state_ == State::closed) return closed_error();
      queue_.push_back(&job);
      wake_.notify_one();
    }
    {
      // Declared in this order so the mutex is let go before the interpreter
      // lock is taken back.
      host::GilRelease released;
      std::unique_lock<host::Mutex> lock(mutex_);
      finished_.wait(lock, [&] { return job.done; });
    }
    return finish_for_caller(job);
  }

  // Asks the thread to end, without waiting for it. Interpreter lock held.
  void request_close() {
    host::LockHoldingGil lock(mutex_);
    state_ = State::closed;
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
    // The wait's mutex is let go before the interpreter lock is taken back:
    // a polling thread holding the interpreter lock may be asking for it.
    host::GilRelease released;
    std::unique_lock<host::Mutex> lock(mutex_);
    finished_.wait_for(lock, kExitDeadline, [&] { return exited_; });
  }

 private:
  enum class State { idle, running, closed };

  static bool finish_for_caller(Job& job) {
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

  // Starts the thread on first use. Interpreter lock held.
  bool ensure_started() {
    {
      host::LockHoldingGil lock(mutex_);
      if (state_ == State::running) return true;
      if (state_ == State::closed) return closed_error();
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
    if (!exit_token_) {
      // The library's exit machinery stops the thread too, should the hook
      // above not have run; by then it may no longer enter Python, so it
      // abandons its root instead of destroying it. Registered before our
      // mutex is taken: the registry has a mutex of its own.
      exit_token_ = host::stop_at_exit([] { instance().request_close(); });
    }
    host::LockHoldingGil lock(mutex_);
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

  // Interpreter lock not held.
  void complete(Job* job) {
    std::lock_guard<host::Mutex> lock(mutex_);
    job->done = true;
    finished_.notify_all();
  }

  void thread_main() {
    thread_id_.store(std::this_thread::get_id());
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
        if (keeper_) {
          wake_.wait_until(lock, next_pump, ready);
        } else {
          wake_.wait(lock, ready);
        }
        closing = state_ == State::closed;
        if (!closing && !queue_.empty()) {
          job = queue_.front();
          queue_.pop_front();
        }
      }
      if (job) {
        bool entered;
        {
          host::PythonEntry entry;
          entered = entry.ok();
          if (entered) execute(*job);
        }
        // Completed once the interpreter lock is given back, so the waiter
        // takes it at once instead of waking up only to wait for it.
        complete(job);
        if (!entered) return abandon();
      }
      if (closing || (keeper_ && Clock::now() >= next_pump)) {
        std::deque<Job*> refused;
        {
          host::PythonEntry entry;
          if (!entry.ok()) return abandon();
          if (closing) {
            refused = refuse_pending();
            // Paste requests already queued for the kept root are answered
            // before it goes: a program left waiting for an answer that never
            // comes stalls for seconds (Tk's own requests give up after five).
            if (keeper_) Ref updated = call0(keeper_.get(), "update");
            discard_error();
            drop_keeper();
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
    (void)keeper_.release();
    (void)stamp_.release();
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
      job.ok = job.kind == Job::Kind::read ? do_read(job.snapshot) : do_write(job.text);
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

  void drop_keeper() {
    stamp_.reset();
    destroy_root(keeper_);
  }

  // Lets Tk answer paste requests, and notices when another program has
  // taken the clipboard (then our root has nothing left to serve).
  void pump() {
    Ref updated = call0(keeper_.get(), "update");
    discard_error();
    if (!stamp_) return;
    Ref now = ownership_stamp(keeper_.get());
    bool still_ours = now && PyObject_RichCompareBool(now.get(), stamp_.get(), Py_EQ) == 1;
    discard_error();
    if (!still_ours) drop_keeper();
  }

  // Import tkinter, Tk(), withdraw(): shared first steps of read and write.
  static Ref new_root() {
    Ref tkinter = Ref::steal(PyImport_ImportModule("tkinter"));
    if (!tkinter) return {};
    Ref root = call0(tkinter.get(), "Tk");
    if (!root) return {};
    forget_default_root(tkinter.get(), root.get());
    return root;
  }

  bool do_read(Snapshot& out) {
    Ref root = new_root();
    if (!root) return false;
    if (!call0(root.get(), "withdraw")) {
      destroy_root(root);
      return false;
    }
    Snapshot found;  // CLEAR unless text comes back
    Ref value = call0(root.get(), "clipboard_get");
    if (value && PyUnicode_Check(value.get())) {
      // A str without a UTF-8 form (lone surrogates) is no text either.
      if (PyUnicode_AsUTF8AndSize(value.get(), nullptr)) {
        found.kind = kText;
        found.text = value;
      }
    }
    // No text (empty clipboard, another kind of content, any failure): the
    // exception goes now, before destroy(), since its traceback holds the root.
    discard_error();
    value.reset();
    destroy_root(root);
    out = std::move(found);
    return true;
  }

  bool do_write(const std::string& text) {
    drop_keeper();
    Ref root = new_root();
    if (!root) return false;
    Ref py_text = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    bool ok = py_text && call0(root.get(), "withdraw") && call0(root.get(), "clipboard_clear") &&
              call1(root.get(), "clipboard_append", py_text.get()) && call0(root.get(), "update");
    if (!ok) {
      // Every root is destroyed on its own thread, a failed one too.
      destroy_root(root);
      return false;
    }
    keeper_ = std::move(root);
    stamp_ = ownership_stamp(keeper_.get());
    discard_error();  // without a stamp the root is kept until the next write
    return true;
  }

  host::Mutex mutex_;
  host::CondVar wake_;      // work for the clipboard thread
  host::CondVar finished_;  // a job done, or the thread gone
  std::deque<Job*> queue_;
  State state_ = State::idle;
  bool exited_ = false;
  std::atomic<std::thread::id> thread_id_{};
  bool hook_registered_ = false;  // interpreter lock held
  uint64_t exit_token_ = 0;

  // Touched only on the clipboard thread with the interpreter lock held.
  Ref keeper_;  // the root that serves our last write
  Ref stamp_;   // its ownership time, to notice another owner
  std::vector<PyObject*> kept_interpreters_;  // never released, see release_root
};

}  // namespace

std::string_view Snapshot::utf8() const {
  if (!text) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);  // cached by the str
  return data ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
}

bool read(Snapshot& out) {
  Job job(Job::Kind::read, {});
  if (!ClipboardThread::instance().run(job)) return false;
  out = std::move(job.snapshot);
  return true;
}

bool write_text(const std::string& text) {
  Job job(Job::Kind::write, text);
  return ClipboardThread::instance().run(job);
}

}  // namespace clipboard::io
