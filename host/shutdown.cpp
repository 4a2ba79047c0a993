#include "shutdown.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "gil.hpp"

namespace host {
namespace {

std::atomic<bool> g_closing{false};
std::atomic<int> g_threads_inside{0};
Mutex g_registry_mutex;  // taken with the interpreter lock held
std::map<uint64_t, std::function<void()>> g_registry;
uint64_t g_next_token = 1;
bool g_hook_installed = false;  // guarded by the interpreter lock

// How long the exit hook waits for threads of ours to leave Python. A
// subscriber that never returns cannot hold the process forever.
constexpr auto kLeaveDeadline = std::chrono::seconds(5);

PyObject* exit_hook(PyObject*, PyObject*) {
  g_closing.store(true, std::memory_order_seq_cst);
  std::vector<std::function<void()>> actions;
  {
    LockHoldingGil lock(g_registry_mutex);
    for (auto& [token, action] : g_registry) actions.push_back(std::move(action));
    g_registry.clear();
  }
  for (auto& action : actions) {
    try {
      action();
    } catch (...) {
      // Nothing useful can be reported at exit; go on stopping the rest.
    }
    if (PyErr_Occurred()) PyErr_Clear();
  }
  {
    GilRelease released;
    auto deadline = std::chrono::steady_clock::now() + kLeaveDeadline;
    while (g_threads_inside.load(std::memory_order_seq_cst) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_tidewire_exit_hook", exit_hook, METH_NOARGS,
                               "Stops background work before the interpreter finalizes."};

}  // namespace

bool install_exit_hook() {
  if (g_hook_installed) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  if (!hook) return false;
  Ref result = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!result) return false;
  g_hook_installed = true;
  return true;
}

bool interpreter_closing() noexcept {
  if (g_closing.load(std::memory_order_seq_cst)) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  // No public query before 3.13. The flag above is enough: every version runs
  // the atexit callbacks before it starts finalizing.
  return false;
#endif
}

uint64_t stop_at_exit(std::function<void()> action) {
  LockHoldingGil lock(g_registry_mutex);
  uint64_t token = g_next_token++;
  g_registry.emplace(token, std::move(action));
  return token;
}

void forget_at_exit(uint64_t token) noexcept {
  std::function<void()> dropped;
  {
    LockHoldingGil lock(g_registry_mutex);
    auto it = g_registry.find(token);
    if (it == g_registry.end()) return;
    dropped = std::move(it->second);
    g_registry.erase(it);
  }
  // `dropped` is destroyed here, outside the registry lock: its captures may
  // release Python objects.
}

PythonEntry::PythonEntry() noexcept {
  // Count first, then check: the exit hook sets the flag first, then waits for
  // the count, so either it sees us or we see the flag.
  g_threads_inside.fetch_add(1, std::memory_order_seq_cst);
  if (interpreter_closing()) {
    g_threads_inside.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  check_gil_acquire();
  state_ = park_if_shut_out([] { return PyGILState_Ensure(); });
  ok_ = true;
}

PythonEntry::~PythonEntry() {
  if (!ok_) return;
  PyGILState_Release(state_);
  g_threads_inside.fetch_sub(1, std::memory_order_seq_cst);
}

// The outer entry creates the thread state; a nested ensure inside it keeps
// the state's count above zero after the entry ends, so later entries find
// the state and only take the lock.
KeptThreadState::KeptThreadState() noexcept {
  PythonEntry entry;
  if (!entry.ok()) return;
  state_ = PyGILState_Ensure();
  kept_ = true;
}

// The nested ensure is released inside a fresh entry, whose own release
// then brings the count to zero and deletes the state. Once the interpreter
// is closing the state is left for its teardown.
KeptThreadState::~KeptThreadState() {
  if (!kept_) return;
  PythonEntry entry;
  if (entry.ok()) PyGILState_Release(state_);
}

// 3.13 reads the lock holder exactly. Before it the public answer is
// PyGILState_Check(), exact until finalization (our closing flag is raised
// before it starts, and callers ask only while it is down) or a second
// interpreter switches its checking off.
static bool this_thread_holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && PyThreadState_GetUnchecked() == mine;
#else
  return PyGILState_Check() != 0;
#endif
}

void leave_python_for_good() noexcept {
  if (this_thread_holds_gil()) (void)PyEval_SaveThread();
  g_threads_inside.fetch_sub(1, std::memory_order_seq_cst);
}

#ifdef TIDEWIRE_LOCK_CHECKS
// Not asked once closing: before 3.13 the answer is then "yes" for every thread.
bool lock_check::holds_gil() noexcept { return !interpreter_closing() && this_thread_holds_gil(); }

void lock_check::fail(const char* what) noexcept {
  // Straight to fd 2 and no Python: the interpreter may be the thing waited for.
  write_fd(2, std::string("tidewire lock check: ") + what +
                  "\ntidewire lock check: rule: no thread waits for the interpreter lock while "
                  "holding one of our mutexes, nor for one of our mutexes while holding the "
                  "interpreter lock (except through lock_holding_gil)\n");
  std::abort();
}
#endif

ThreadSafeRef::~ThreadSafeRef() {
  // Once closing, the reference is kept on purpose: the process is ending,
  // and releasing it from a thread that does not hold the lock (or whose
  // thread state finalization already freed) would touch a dying interpreter.
  if (!obj_ || interpreter_closing()) return;
  if (this_thread_holds_gil()) {
    Py_DECREF(obj_);
    return;
  }
  PythonEntry entry;
  if (entry.ok()) Py_DECREF(obj_);
}

}  // namespace host
