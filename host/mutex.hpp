// The mutex type of every subsystem lock that threads touching Python share,
// and the check that keeps the lock order honest.
//
// The rule (see gil.hpp): no thread waits for the interpreter lock while it
// holds one of these mutexes, and no thread waits for one of them while it
// holds the interpreter lock, except through `lock_holding_gil`, which waits
// with the interpreter lock released. Either wait, paired with the other on a
// second thread, is a deadlock that strikes once in many runs.
//
// Builds with TIDEWIRE_LOCK_CHECKS (debug and sanitizer builds) count per
// thread the mutexes of this type it holds; the interpreter-lock acquire
// points of host/ consult the count, and `Mutex::lock` asks whether the
// caller holds the interpreter lock. A break of the rule writes a line naming
// it on fd 2 and aborts, so a test run fails at the faulty call instead of
// hanging somewhere else one run in ten. Release builds pay nothing: the
// types below are then plain std::mutex and std::condition_variable.
//
// Pure C++ pieces with no Python in them (src/platform, the keyboard and
// mouse backends and their channel) keep std::mutex: nothing holding those
// ever calls into Python, and they are held for a few instructions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace host {

#ifdef TIDEWIRE_LOCK_CHECKS
namespace lock_check {

// Mutexes of ours this thread holds (one count per module: each extension
// carries its own copy of host/, and its own mutexes).
inline thread_local int held = 0;

// Writes "tidewire lock check: <what>" and the rule on fd 2, then aborts.
[[noreturn]] void fail(const char* what) noexcept;

// Called by every interpreter-lock acquire point before it may wait.
inline void before_gil_acquire() noexcept {
  if (held > 0) fail("a thread takes the interpreter lock while holding one of our mutexes");
}

// Defined with the exit machinery (shutdown.cpp).
bool holds_gil() noexcept;

}  // namespace lock_check
#endif

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

#ifdef TIDEWIRE_LOCK_CHECKS
  void lock() {
    if (lock_check::holds_gil()) {
      lock_check::fail(
          "a thread waits for one of our mutexes while holding the interpreter lock "
          "(take it through lock_holding_gil)");
    }
    m_.lock();
    ++lock_check::held;
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    ++lock_check::held;
    return true;
  }
  void unlock() {
    --lock_check::held;
    m_.unlock();
  }
#else
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
#endif

 private:
  friend class CondVar;
  std::mutex m_;
};

// A condition variable over Mutex. While it waits the thread holds nothing,
// but it takes no interpreter lock either, so the count is left as it is.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    std::unique_lock<std::mutex> inner(lock.mutex()->m_, std::adopt_lock);
    cv_.wait(inner, std::move(ready));
    inner.release();
  }

  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> timeout,
                Predicate ready) {
    std::unique_lock<std::mutex> inner(lock.mutex()->m_, std::adopt_lock);
    bool result = cv_.wait_for(inner, timeout, std::move(ready));
    inner.release();
    return result;
  }

  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::unique_lock<Mutex>& lock, std::chrono::time_point<Clock, Duration> when,
                  Predicate ready) {
    std::unique_lock<std::mutex> inner(lock.mutex()->m_, std::adopt_lock);
    bool result = cv_.wait_until(inner, when, std::move(ready));
    inner.release();
    return result;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace host
