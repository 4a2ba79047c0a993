#include "inotify_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../../host/unwind.hpp"
#include "walk.hpp"

namespace platform {
namespace {

constexpr uint32_t kContentEvents =
    IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
// Every directory also asks for its own deletion and moves: the self events
// of watched roots are reported, those of inner directories tell the
// bookkeeping that a directory left the tree.
constexpr uint32_t kDirMask = kContentEvents | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFileMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
// Inner directories: never through a link (the tree is what lies below the
// root, not what links point at), and only if it is still a directory.
constexpr uint32_t kInnerDirMask = kDirMask | IN_ONLYDIR | IN_DONT_FOLLOW;

// Rename sources wait here for their targets. The kernel queues a rename's
// two halves back to back, but renames made at the same moment in other
// directories land between them, so sources are matched by cookie. A
// source still unmatched at a drain of the queue this long after it was
// read has no target in the tree (it moved out); the count bound caps
// memory when nothing drains for a while.
constexpr auto kMovedFromLifetime = std::chrono::seconds(2);
constexpr size_t kMaxMovedFrom = 16384;
// Events that keep coming back to back are handed on at most once per this
// long: a batch that follows the previous one closer than this waits for
// the rest of it, so a heavy stream (an archive extracted, a tree removed)
// costs one reader and one consumer wake-up per period instead of one per
// handful of events. An event after a quiet spell is never held back.
constexpr auto kGatherPeriod = std::chrono::microseconds(1000);

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

struct WatchInfo {
  std::string path;
  bool is_directory = true;
  // Set when a paired rename already moved this directory's paths; the
  // move-self event that follows is then expected, not a move out.
  bool moved_by_pair = false;
};

}  // namespace

struct InotifyWatcher::Impl {
  int fd = -1;
  int wake_fd = -1;
  Handler handler;
  BatchEnd batch_end;  // may be empty
  std::thread reader;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;  // guards the three tables; never held while the handler runs
  std::unordered_map<int, WatchInfo> by_wd;
  std::map<std::string, int> by_path;
  std::map<std::string, int> roots;  // path given to watch() -> number of watch() calls

  // Reader-thread state.
  struct MovedFrom {
    uint32_t cookie;
    std::string path;
    std::chrono::steady_clock::time_point read_at;
  };
  std::deque<MovedFrom> moved_from;  // oldest first
  // Entries reported by a scan of a new directory whose kernel create event
  // may still be queued; cleared whenever the kernel queue has been drained.
  std::unordered_set<std::string> synthesized;
  bool catching_up = false;  // an overflow was handled; the queue not yet read empty

  ~Impl() {
    if (fd >= 0) close(fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  void emit(WatchEventKind kind, std::string path, bool is_dir, uint32_t cookie = 0,
            bool synthesized_event = false, std::string from = {}) {
    WatchEvent ev;
    ev.kind = kind;
    ev.path = std::move(path);
    ev.from_path = std::move(from);
    ev.cookie = cookie;
    ev.is_directory = is_dir;
    ev.synthesized = synthesized_event;
    try {
      handler(ev);
    } catch (...) {
      host::continue_forced_unwind();
      // A failing handler loses its own event, never the watcher.
    }
  }

  // Records wd -> path; a watch the kernel already had keeps its wd and
  // takes the newest path.
  void record(int wd, const std::string& path, bool is_dir) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = by_wd.find(wd);
    if (it != by_wd.end()) {
      if (it->second.path == path) return;
      auto old = by_path.find(it->second.path);
      if (old != by_path.end() && old->second == wd) by_path.erase(old);
      it->second.path = path;
      it->second.is_directory = is_dir;
    } else {
      by_wd.emplace(wd, WatchInfo{path, is_dir, false});
    }
    by_path[path] = wd;
  }

  bool known_dir(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    return by_path.count(path) != 0;
  }

  int add_inner_dir(const std::string& path) {
    int wd = inotify_add_watch(fd, path.c_str(), kInnerDirMask);
    if (wd >= 0) record(wd, path, true);
    return wd;
  }

  // Watches every directory below `dir` (which is watched already). With
  // `report`, every entry found is also reported as created: it appeared in
  // the tree before its directory's watch existed. Reader thread only when
  // reporting.
  void add_below(const std::string& dir, bool report) {
    WalkOptions options;
    options.follow_symlinks = false;
    options.stat_non_directories = false;
    walk(
        dir, options,
        [&](const WalkEntry& entry) {
          // Watch before the walker lists it, so nothing created in between
          // is missed.
          bool descend = entry.is_directory && !entry.is_symlink && add_inner_dir(entry.path) >= 0;
          if (report) {
            synthesized.insert(entry.path);
            emit(WatchEventKind::create, entry.path, entry.is_directory, 0, true);
          }
          return descend;
        },
        [this] { return !stopping.load(std::memory_order_relaxed); });
  }

  // A directory that appeared inside the tree (created or moved in).
  void adopt_new_dir(const std::string& path) {
    if (add_inner_dir(path) < 0) return;
    add_below(path, true);
  }

  // The target of a directory rename whose source was not seen. If the
  // kernel already watches that directory (its inode), it was inside the
  // tree all along: its watches, and those below it, follow it to the new
  // name and nothing in it is new. Otherwise it came from outside.
  void adopt_moved_in_dir(const std::string& path) {
    int wd = inotify_add_watch(fd, path.c_str(), kInnerDirMask);
    if (wd < 0) return;
    std::string known;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = by_wd.find(wd);
      if (it != by_wd.end() && it->second.path != path) known = it->second.path;
    }
    if (!known.empty() && relabel(known, path)) return;
    record(wd, path, true);
    add_below(path, true);
  }

  void remember_moved_from(uint32_t cookie, const std::string& path) {
    if (moved_from.size() >= kMaxMovedFrom) moved_from.pop_front();
    moved_from.push_back(MovedFrom{cookie, path, std::chrono::steady_clock::now()});
  }

  // The source with `cookie`, taken out; searched from the newest, where
  // the match normally is.
  std::optional<std::string> take_moved_from(uint32_t cookie) {
    if (cookie == 0) return std::nullopt;
    for (auto it = moved_from.rbegin(); it != moved_from.rend(); ++it) {
      if (it->cookie == cookie) {
        std::string path = std::move(it->path);
        moved_from.erase(std::next(it).base());
        return path;
      }
    }
    return std::nullopt;
  }

  // The queue is empty: every target queued with a source read long
  // enough ago has been read too.
  void forget_stale_moved_from() {
    auto limit = std::chrono::steady_clock::now() - kMovedFromLifetime;
    while (!moved_from.empty() && moved_from.front().read_at < limit) moved_from.pop_front();
  }

  // After an overflow: watch every directory that is not watched yet and
  // report what the newly watched ones hold.
  void rescan_roots() {
    std::vector<std::string> root_list;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& [path, count] : roots) root_list.push_back(path);
    }
    for (const std::string& root : root_list) {
      struct stat st;
      if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      int wd = inotify_add_watch(fd, root.c_str(), kDirMask);
      if (wd < 0) continue;
      record(wd, root, true);
      std::unordered_set<std::string> fresh;
      WalkOptions options;
      options.stat_non_directories = false;
      walk(
          root, options,
          [&](const WalkEntry& entry) {
            std::string parent = entry.path.substr(0, entry.path.rfind('/'));
            bool parent_fresh = fresh.count(parent) != 0;
            bool descend = false;
            if (entry.is_directory && !entry.is_symlink) {
              bool was_known = known_dir(entry.path);
              descend = add_inner_dir(entry.path) >= 0;
              if (!was_known && descend) {
                fresh.insert(entry.path);
                if (!parent_fresh) {
                  synthesized.insert(entry.path);
                  emit(WatchEventKind::create, entry.path, true, 0, true);
                }
              }
            }
            if (parent_fresh) {
              synthesized.insert(entry.path);
              emit(WatchEventKind::create, entry.path, entry.is_directory, 0, true);
            }
            return descend;
          },
          [this] { return !stopping.load(std::memory_order_relaxed); });
    }
  }

  // Renames the bookkeeping of `from` and everything below it to `to`.
  // Returns false when `from` was not a watched directory.
  bool relabel(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex);
    auto exact = by_path.find(from);
    if (exact == by_path.end()) return false;
    std::vector<std::pair<std::string, int>> moved;
    moved.emplace_back(exact->first, exact->second);
    by_path.erase(exact);
    std::string lo = from + "/";
    std::string hi = from + "0";  // '0' follows '/'
    auto it = by_path.lower_bound(lo);
    while (it != by_path.end() && it->first < hi) {
      moved.emplace_back(it->first, it->second);
      it = by_path.erase(it);
    }
    for (auto& [old_path, wd] : moved) {
      std::string new_path = to + old_path.substr(from.size());
      by_path[new_path] = wd;
      auto info = by_wd.find(wd);
      if (info != by_wd.end()) {
        info->second.path = new_path;
        if (old_path == from) info->second.moved_by_pair = true;
      }
    }
    return true;
  }

  // Stops watching `dir` and everything below it, except what `keep`
  // (the remaining roots) still covers. Caller holds the mutex.
  void drop_below_locked(const std::string& dir, bool honour_roots) {
    std::vector<std::pair<std::string, int>> gone;
    for (auto it = by_path.lower_bound(dir); it != by_path.end(); ++it) {
      if (!path_is_under(it->first, dir)) {
        if (it->first.compare(0, dir.size(), dir) != 0) break;
        continue;  // "dir-x" sorts between "dir" and "dir/"
      }
      if (honour_roots) {
        bool covered = false;
        for (auto& [root, count] : roots) {
          if (path_is_under(it->first, root)) {
            covered = true;
            break;
          }
        }
        if (covered) continue;
      }
      gone.emplace_back(it->first, it->second);
    }
    for (auto& [path, wd] : gone) {
      inotify_rm_watch(fd, wd);
      by_path.erase(path);
      by_wd.erase(wd);
    }
  }

  void handle(const struct inotify_event* e) {
    if (e->mask & IN_Q_OVERFLOW) {
      moved_from.clear();
      emit(WatchEventKind::overflow, std::string(), false);
      rescan_roots();
      catching_up = true;
      return;
    }
    // Most events name an entry inside a watched directory: only its path is
    // built. Whether the watch's own path is a root or under a watched
    // parent matters only for events on the watched path itself.
    constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
    uint32_t m = e->mask;
    bool named = e->len > 0 && e->name[0];
    WatchInfo info;
    std::string path;
    bool is_root = false;
    bool parent_watched = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = by_wd.find(e->wd);
      if (it == by_wd.end()) return;  // a watch we already dropped
      if (m & IN_IGNORED) {
        auto p = by_path.find(it->second.path);
        if (p != by_path.end() && p->second == e->wd) by_path.erase(p);
        by_wd.erase(it);
        return;
      }
      if (named) path = join_path(it->second.path, e->name);
      if (!named || (m & kSelfEvents) != 0) {
        info = it->second;
        if (m & IN_MOVE_SELF) it->second.moved_by_pair = false;
        is_root = roots.count(info.path) != 0;
        size_t slash = info.path.find_last_of('/');
        if (slash != std::string::npos) {
          parent_watched = by_path.count(slash == 0 ? std::string("/") : info.path.substr(0, slash)) != 0;
        }
        if (!named) path = info.path;
      }
    }
    bool is_dir = (m & IN_ISDIR) != 0;

    if (m & IN_CREATE) {
      if (!synthesized.empty() && synthesized.erase(path)) return;  // already reported by a scan
      if (!is_dir) {
        emit(WatchEventKind::create, std::move(path), false);
      } else {
        emit(WatchEventKind::create, path, true);
        adopt_new_dir(path);
      }
    } else if (m & IN_MOVED_FROM) {
      if (!synthesized.empty()) synthesized.erase(path);
      remember_moved_from(e->cookie, path);
      emit(WatchEventKind::moved_from, std::move(path), is_dir, e->cookie);
    } else if (m & IN_MOVED_TO) {
      if (!synthesized.empty()) synthesized.erase(path);
      std::optional<std::string> from = take_moved_from(e->cookie);
      emit(WatchEventKind::moved_to, path, is_dir, e->cookie);
      if (from) emit(WatchEventKind::renamed, path, is_dir, e->cookie, false, *from);
      if (is_dir) {
        if (from && relabel(*from, path)) {
          // The tree moved with its watches; nothing new to report.
        } else {
          adopt_moved_in_dir(path);
        }
      }
    } else if (m & IN_DELETE) {
      if (!synthesized.empty()) synthesized.erase(path);
      emit(WatchEventKind::remove, std::move(path), is_dir);
    } else if (m & IN_DELETE_SELF) {
      if (is_root) emit(WatchEventKind::remove_self, info.path, info.is_directory);
    } else if (m & IN_MOVE_SELF) {
      if (info.moved_by_pair) return;  // renamed inside the tree, paths already follow
      // Moved out of the tree (or a watched root moved away): its watches
      // would now report paths that no longer name it.
      {
        std::lock_guard<std::mutex> lock(mutex);
        drop_below_locked(info.path, false);
      }
      if (is_root) emit(WatchEventKind::move_self, info.path, info.is_directory);
    } else if (m & IN_ATTRIB) {
      // A watched directory's metadata change reaches us twice, back to
      // back: through its parent's watch (with its name) and through its
      // own. When the parent is watched too, its report is the one kept.
      if (e->len == 0 && parent_watched) return;
      emit(WatchEventKind::attrib, std::move(path), is_dir);
    } else if (m & IN_MODIFY) {
      emit(WatchEventKind::modify, std::move(path), is_dir);
    } else if (m & IN_CLOSE_WRITE) {
      emit(WatchEventKind::access, std::move(path), is_dir);
    }
  }

  void end_batch() {
    if (!batch_end) return;
    try {
      batch_end();
    } catch (...) {
      host::continue_forced_unwind();
    }
  }

  // Sleeps until `until` unless the watcher is being destroyed; false then.
  bool gather_until(std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return true;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      struct timespec timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      struct pollfd wake = {wake_fd, POLLIN, 0};
      int n = ppoll(&wake, 1, &timeout, nullptr);
      if (n > 0) return false;
      if (n < 0 && errno != EINTR) return true;
    }
  }

  void run() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    // When the last batch that carried events was handed on.
    auto handed_on = std::chrono::steady_clock::time_point::min();
    bool pending = false;
    while (!stopping.load(std::memory_order_acquire)) {
      if (pending) {
        end_batch();
        handed_on = std::chrono::steady_clock::now();
        pending = false;
      }
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) {
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        continue;
      }
      // Back to back with the previous batch: a stream, let it gather.
      if (handed_on != std::chrono::steady_clock::time_point::min() &&
          std::chrono::steady_clock::now() - handed_on < kGatherPeriod) {
        if (!gather_until(handed_on + kGatherPeriod)) return;
      }
      for (;;) {
        ssize_t len = read(fd, buffer, sizeof buffer);
        if (len < 0) {
          if (errno == EINTR) continue;
          // Drained: every kernel create event that could repeat a scan's
          // report has been read by now.
          synthesized.clear();
          forget_stale_moved_from();
          if (catching_up) {
            catching_up = false;
            emit(WatchEventKind::caught_up, std::string(), false);
            pending = true;
          }
          break;
        }
        if (len == 0) break;
        for (char* p = buffer; p < buffer + len;) {
          auto* e = reinterpret_cast<struct inotify_event*>(p);
          handle(e);
          p += sizeof(struct inotify_event) + e->len;
          if (stopping.load(std::memory_order_relaxed)) return;
        }
        pending = true;
        // A read that left room for one more event emptied the queue. When
        // no scan report waits for its kernel twin and no catch-up is due,
        // reading the queue empty once more would change nothing: back to
        // poll() without that read.
        bool short_read = static_cast<size_t>(len) + sizeof(struct inotify_event) + NAME_MAX + 1 <=
                          sizeof buffer;
        if (!short_read) {
          // A full buffer is handed on at once: a queue that refills as
          // fast as it is read must not keep the consumer waiting.
          end_batch();
          handed_on = std::chrono::steady_clock::now();
          pending = false;
        }
        if (short_read && synthesized.empty() && !catching_up) {
          forget_stale_moved_from();
          break;
        }
      }
    }
  }
};

const char* watch_event_kind_name(WatchEventKind kind) {
  switch (kind) {
    case WatchEventKind::access: return "access";
    case WatchEventKind::create: return "create";
    case WatchEventKind::attrib: return "attrib";
    case WatchEventKind::modify: return "modify";
    case WatchEventKind::moved_from: return "moved_from";
    case WatchEventKind::moved_to: return "moved_to";
    case WatchEventKind::renamed: return "renamed";
    case WatchEventKind::remove: return "remove";
    case WatchEventKind::remove_self: return "remove_self";
    case WatchEventKind::move_self: return "move_self";
    case WatchEventKind::overflow: return "overflow";
    case WatchEventKind::caught_up: return "caught_up";
  }
  return "unknown";
}

InotifyWatcher::InotifyWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<InotifyWatcher> InotifyWatcher::create(Handler handler, std::string* error,
                                                       BatchEnd batch_end) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->batch_end = std::move(batch_end);
  impl->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) {
    if (error) *error = errno_text("inotify_init1", errno);
    return nullptr;
  }
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    if (error) *error = errno_text("eventfd", errno);
    return nullptr;
  }
  Impl* raw = impl.get();
  try {
    impl->reader = std::thread([raw] { raw->run(); });
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot start the watcher thread: ") + e.what();
    return nullptr;
  }
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(impl)));
}

bool InotifyWatcher::probe(std::string* error) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno_text("inotify_init1", errno);
    return false;
  }
  close(fd);
  return true;
}

InotifyWatcher::~InotifyWatcher() {
  impl_->stopping.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t ignored = write(impl_->wake_fd, &one, sizeof one);
  (void)ignored;
  if (impl_->reader.joinable()) {
    if (impl_->reader.get_id() == std::this_thread::get_id()) {
      // Destroyed from its own handler: the thread cannot wait for itself.
      // It still owns `impl_`, so hand that over and let it end on its own.
      impl_->reader.detach();
      (void)impl_.release();  // leaked deliberately; the thread returns right after
    } else {
      impl_->reader.join();
    }
  }
}

bool InotifyWatcher::watch(const std::string& path, std::string* error) {
  if (!usable_path(path)) {
    if (error) *error = "unusable path";
    return false;
  }
  std::string p = trim_trailing_slashes(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    if (error) *error = errno_text("stat", errno);
    return false;
  }
  bool is_dir = S_ISDIR(st.st_mode);
  int wd = inotify_add_watch(impl_->fd, p.c_str(), is_dir ? kDirMask : kFileMask);
  if (wd < 0) {
    if (error) *error = errno_text("inotify_add_watch", errno);
    return false;
  }
  impl_->record(wd, p, is_dir);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->roots[p];
  }
  if (is_dir) impl_->add_below(p, false);
  return true;
}

bool InotifyWatcher::unwatch(const std::string& path) {
  if (!usable_path(path)) return false;
  std::string p = trim_trailing_slashes(path);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->roots.find(p);
  if (it == impl_->roots.end()) return false;
  if (--it->second > 0) return true;
  impl_->roots.erase(it);
  impl_->drop_below_locked(p, true);
  return true;
}

size_t InotifyWatcher::watch_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->by_wd.size();
}

}  // namespace platform
