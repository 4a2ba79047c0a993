// The inotify watcher on a real tree: recursion that follows new
// directories (and reports what they held before their watch), paths that
// follow renames, cookie pairing, moves out of the tree, overflow recovery,
// unwatch, and a prompt stop.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "check.hpp"
#include "platform/inotify_watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::InotifyWatcher;
using platform::WatchEvent;
using platform::WatchEventKind;
using Kind = WatchEventKind;

struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WatchEvent> events;
  std::function<void()> on_event;  // runs on the reader thread before recording

  InotifyWatcher::Handler handler() {
    return [this](const WatchEvent& e) {
      if (on_event) on_event();
      {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
      }
      cv.notify_all();
    };
  }
  size_t count(Kind kind, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (auto& e : events) n += e.kind == kind && e.path == path;
    return n;
  }
  // Waits (up to 5 s) until `kind` for `path` has been seen.
  bool wait(Kind kind, const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] {
      for (auto& e : events) {
        if (e.kind == kind && e.path == path) return true;
      }
      return false;
    });
  }
  std::vector<WatchEvent> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
};

static void touch(const std::string& path) { std::ofstream(path) << "x"; }

static std::unique_ptr<InotifyWatcher> make(Collector& c) {
  std::string error;
  auto w = InotifyWatcher::create(c.handler(), &error);
  if (!w) std::printf("cannot create watcher: %s\n", error.c_str());
  return w;
}

static void new_directories_and_their_contents() {
  native_test::TempDir tmp;
  Collector c;
  auto w = make(c);
  CHECK(w && w->watch(tmp.str()));
  // Created in one go: the inner entries exist before their directory's
  // watch can, and must still be reported, once each.
  fs::create_directories(tmp / "a/b/c");
  touch(tmp / "a/b/c/f");
  CHECK(c.wait(Kind::create, tmp / "a/b/c/f"));
  touch(tmp / "a/b/c/later");
  CHECK(c.wait(Kind::access, tmp / "a/b/c/later"));  // the new directory is watched
  std::this_thread::sleep_for(50ms);
  for (const char* rel : {"a", "a/b", "a/b/c", "a/b/c/f", "a/b/c/later"}) {
    CHECK(c.count(Kind::create, tmp / rel) == 1);
  }
  auto events = c.snapshot();
  for (auto& e : events) {
    if (e.kind == Kind::create && e.path == tmp / "a/b") CHECK(e.is_directory);
  }
}

static void renames_pair_by_cookie_and_paths_follow() {
  native_test::TempDir outside;
  native_test::TempDir tmp;
  fs::create_directories(tmp / "d/sub");
  Collector c;
  auto w = make(c);
  CHECK(w && w->watch(tmp.str()));
  touch(tmp / "f");
  CHECK(c.wait(Kind::access, tmp / "f"));
  fs::rename(tmp / "f", tmp / "g");
  CHECK(c.wait(Kind::renamed, tmp / "g"));
  uint32_t from_cookie = 0, to_cookie = 0;
  for (auto& e : c.snapshot()) {
    if (e.kind == Kind::moved_from && e.path == tmp / "f") from_cookie = e.cookie;
    if (e.kind == Kind::moved_to && e.path == tmp / "g") to_cookie = e.cookie;
    if (e.kind == Kind::renamed) CHECK(e.from_path == tmp / "f");
  }
  CHECK(from_cookie != 0 && from_cookie == to_cookie);

  // A watched directory renamed: events inside it carry the new name.
  fs::rename(tmp / "d", tmp / "e");
  CHECK(c.wait(Kind::renamed, tmp / "e"));
  touch(tmp / "e/sub/inside");
  CHECK(c.wait(Kind::create, tmp / "e/sub/inside"));
  CHECK(c.count(Kind::create, tmp / "d/sub/inside") == 0);

  // Moved out of the tree: no renamed event, and no more events from it.
  fs::rename(tmp / "e", outside / "e");
  fs::rename(tmp / "g", outside / "g");
  touch(tmp / "marker");
  CHECK(c.wait(Kind::access, tmp / "marker"));
  touch(outside / "e/sub/after");
  fs::rename(outside / "g", tmp / "back");  // a different file's target: no pairing
  CHECK(c.wait(Kind::moved_to, tmp / "back"));
  std::this_thread::sleep_for(50ms);
  for (auto& e : c.snapshot()) {
    CHECK(e.path.find("after") == std::string::npos);
    if (e.kind == Kind::renamed) CHECK(e.path != tmp / "back");
  }
  // A directory moved in from outside is watched, its contents reported.
  fs::create_directories(outside / "incoming/deeper");
  touch(outside / "incoming/deeper/x");
  fs::rename(outside / "incoming", tmp / "incoming");
  CHECK(c.wait(Kind::create, tmp / "incoming/deeper/x"));
  touch(tmp / "incoming/deeper/y");
  CHECK(c.wait(Kind::create, tmp / "incoming/deeper/y"));
}

static void roots_report_their_own_end() {
  native_test::TempDir tmp;
  fs::create_directories(tmp / "root");
  touch(tmp / "file");
  Collector c;
  auto w = make(c);
  CHECK(w && w->watch(tmp / "root") && w->watch(tmp / "file"));
  CHECK(!w->watch(tmp / "missing"));
  CHECK(!w->watch(std::string("/tmp\0/x", 7)));
  { std::ofstream(tmp / "file", std::ios::app) << "more"; }
  CHECK(c.wait(Kind::modify, tmp / "file"));
  fs::remove(tmp / "file");
  CHECK(c.wait(Kind::remove_self, tmp / "file"));
  fs::rename(tmp / "root", tmp / "moved");
  CHECK(c.wait(Kind::move_self, tmp / "root"));
}

static void unwatch_counts_and_honours_other_roots() {
  native_test::TempDir tmp;
  fs::create_directories(tmp / "a/b");
  Collector c;
  auto w = make(c);
  CHECK(w && w->watch(tmp / "a") && w->watch(tmp / "a/b") && w->watch(tmp / "a/b"));
  CHECK(w->unwatch(tmp / "a/b"));
  CHECK(w->unwatch(tmp / "a/b"));   // a/b is no root any more, but a still covers it
  CHECK(!w->unwatch(tmp / "a/b"));
  touch(tmp / "a/b/still");
  CHECK(c.wait(Kind::create, tmp / "a/b/still"));
  CHECK(w->unwatch(tmp / "a"));
  CHECK(w->watch_count() == 0);
  touch(tmp / "a/b/gone");
  touch(tmp / "a/gone");
  std::this_thread::sleep_for(50ms);
  CHECK(c.count(Kind::create, tmp / "a/b/gone") == 0 && c.count(Kind::create, tmp / "a/gone") == 0);
}

static void overflow_rescans() {
  native_test::TempDir tmp;
  fs::create_directories(tmp / "busy");
  Collector c;
  std::mutex gate;
  gate.lock();  // the reader blocks in its first event until released
  std::atomic<bool> blocked{true};
  c.on_event = [&] {
    if (blocked.load()) {
      std::lock_guard<std::mutex> wait(gate);
    }
  };
  auto w = make(c);
  CHECK(w && w->watch(tmp.str()));
  touch(tmp / "first");
  std::this_thread::sleep_for(50ms);
  // Fill the kernel queue far past its usual 16384 events.
  long limit = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 16384;
    std::fclose(f);
  }
  for (long i = 0; i < limit / 2 + 500; ++i) {
    std::string p = tmp / ("busy/n" + std::to_string(i));
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  // Its creation event is lost in the overflow.
  fs::create_directories(tmp / "late/sub");
  touch(tmp / "late/sub/f");
  blocked = false;
  gate.unlock();
  CHECK(c.wait(Kind::overflow, ""));
  CHECK(c.wait(Kind::create, tmp / "late/sub/f"));
  touch(tmp / "late/sub/g");  // and the late directory is watched now
  CHECK(c.wait(Kind::create, tmp / "late/sub/g"));
}

// Renames made at once in several directories interleave their halves in
// the kernel's queue: each target still pairs with its own source, and a
// renamed directory keeps its watches under the new name.
static void concurrent_renames_pair_by_cookie() {
  native_test::TempDir tmp;
  constexpr int kThreads = 4, kDirs = 400;
  for (int j = 0; j < kThreads; ++j) {
    for (int k = 0; k < kDirs; ++k) {
      fs::create_directories(tmp / ("p" + std::to_string(j) + "/d" + std::to_string(k) + "/sub"));
    }
  }
  Collector c;
  auto w = make(c);
  CHECK(w && w->watch(tmp.str()));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < kThreads; ++j) {
    threads.emplace_back([&, j] {
      std::string base = tmp / ("p" + std::to_string(j));
      // Halves interleave only when renames run at the same moment on
      // different CPUs: spread the threads and, where allowed, let them run
      // ahead of whatever else keeps the machine busy (after the start
      // barrier, which a real-time spinner could starve).
      cpu_set_t cpus;
      if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        int n = CPU_COUNT(&cpus), pick = j % (n > 0 ? n : 1);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
          if (CPU_ISSET(cpu, &cpus) && pick-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            break;
          }
        }
      }
      ++ready;
      while (ready.load() < kThreads) {
      }
      sched_param priority{};
      priority.sched_priority = 1;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
      for (int k = 0; k < kDirs; ++k) {
        std::string from = base + "/d" + std::to_string(k), to = base + "/e" + std::to_string(k);
        CHECK(std::rename(from.c_str(), to.c_str()) == 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string last = tmp / ("p" + std::to_string(kThreads - 1) + "/e" + std::to_string(kDirs - 1));
  CHECK(c.wait(Kind::moved_to, last));
  for (int j = 0; j < kThreads; ++j) {
    for (int k = 0; k < kDirs; ++k) {
      touch(tmp / ("p" + std::to_string(j) + "/e" + std::to_string(k) + "/sub/probe"));
    }
  }
  std::string last_probe = last + "/sub/probe";
  CHECK(c.wait(Kind::access, last_probe));
  std::this_thread::sleep_for(100ms);
  size_t renamed = 0, interleaved = 0, probes = 0, other_creates = 0;
  bool source_waiting = false;
  for (auto& e : c.snapshot()) {
    if (e.kind == Kind::moved_from) {
      interleaved += source_waiting;
      source_waiting = true;
    } else if (e.kind == Kind::moved_to) {
      source_waiting = false;
    } else if (e.kind == Kind::renamed) {
      auto slash = e.path.rfind("/e");
      CHECK(e.from_path == e.path.substr(0, slash) + "/d" + e.path.substr(slash + 2));
      ++renamed;
    } else if (e.kind == Kind::create) {
      if (e.path.size() > 6 && e.path.compare(e.path.size() - 6, 6, "/probe") == 0) {
        ++probes;
      } else {
        ++other_creates;
      }
    }
  }
  std::printf("concurrent renames: %zu interleaved sources; %zu of %d paired, %zu still watched, %zu false creates\n",
              interleaved, renamed, kThreads * kDirs, probes, other_creates);
  CHECK(renamed == size_t(kThreads * kDirs));
  CHECK(probes == size_t(kThreads * kDirs));
  CHECK(other_creates == 0);
}

static void stop_is_prompt() {
  native_test::TempDir tmp;
  Collector c;
  auto w = make(c);
  CHECK(w && w->watch(tmp.str()));
  auto t0 = std::chrono::steady_clock::now();
  w.reset();
  CHECK(std::chrono::steady_clock::now() - t0 < 100ms);
  std::string error;
  CHECK(InotifyWatcher::probe(&error));
}

int main() {
  new_directories_and_their_contents();
  renames_pair_by_cookie_and_paths_follow();
  roots_report_their_own_end();
  unwatch_counts_and_honours_other_roots();
  overflow_rescans();
  concurrent_renames_pair_by_cookie();
  stop_is_prompt();
  return native_test::finish("test_inotify_watcher");
}
