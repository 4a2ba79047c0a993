// Filesystem-change notification on Linux inotify.
//
// One InotifyWatcher is one inotify instance plus a reader thread of its own.
// The reader sleeps in poll() on the inotify descriptor and an eventfd; the
// destructor writes the eventfd, so stopping never waits on a timer.
//
// What the watcher adds on top of the kernel's per-directory watches:
// - Recursion. watch(path) watches `path` and every directory below it, and
//   every directory that appears later (created or moved in) is watched as
//   soon as its event is read. Whatever such a directory already holds when
//   its watch is in place (created before the watch existed, e.g.
//   `mkdir -p a/b && touch a/b/f`) is reported as `create` events marked
//   `synthesized`; a kernel create event for a path that the scan already
//   reported is dropped, so each such entry is reported once.
// - Path bookkeeping. Paths follow renames of watched directories; a
//   directory moved out of the tree stops being watched.
// - Rename pairing. A `moved_to` whose kernel cookie matches a `moved_from`
//   read earlier is followed by one `renamed` event carrying both paths.
//   Renames made at once in different directories interleave their halves
//   in the queue, so sources wait by cookie (bounded in age and number),
//   not only the newest one. Both halves carry their cookie, so a consumer
//   can pair them itself. A directory renamed inside the tree keeps its
//   watches under its new name, also when its source was not seen (the
//   kernel reports the inode as already watched).
// - Overflow. When the kernel queue overflows, an `overflow` event is
//   delivered and every watched tree is walked again so that directories
//   whose creation was lost are watched (and reported, as above). The
//   first time the queue is read empty after that, `caught_up` follows:
//   events from then on were queued after the rescan.
//
// The handler runs on the reader thread, one call per event, with no lock of
// the watcher held: it may take its own locks, but must not destroy the
// watcher. watch() and unwatch() may be called from any thread; they do not
// wait for the reader thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class WatchEventKind : uint8_t {
  access,       // a file open for writing was closed
  create,       // an entry appeared (kernel event or found by a scan)
  attrib,       // metadata changed (permissions, owner, times, links)
  modify,       // contents changed
  moved_from,   // rename source; `cookie` pairs it with its moved_to
  moved_to,     // rename target
  renamed,      // follows a paired moved_to: `from_path` -> `path`
  remove,       // an entry below a watched directory was deleted
  remove_self,  // a path given to watch() was deleted
  move_self,    // a path given to watch() was moved away
  overflow,     // the kernel dropped events; no path
  caught_up,    // the queue was read empty after an overflow; no path
};

const char* watch_event_kind_name(WatchEventKind kind);

struct WatchEvent {
  WatchEventKind kind;
  std::string path;       // the entry (the target for `renamed`)
  std::string from_path;  // `renamed` only: the source
  uint32_t cookie = 0;    // moved_from / moved_to / renamed
  bool is_directory = false;  // the kernel's directory flag on the event
  bool synthesized = false;   // found by scanning a newly watched directory
};

class InotifyWatcher {
 public:
  // The handler may take the event's strings: the watcher is done with
  // them once the handler is called.
  using Handler = std::function<void(WatchEvent&)>;
  // Called on the reader thread after each batch of events it read (and
  // before it sleeps), so that a handler may pass events on in batches. A
  // batch that follows the previous one within a millisecond is gathered
  // until that millisecond is over: a steady stream is handed on about once
  // a millisecond, an event after a quiet spell at once.
  using BatchEnd = std::function<void()>;

  // Creates the instance and starts its reader thread. On failure returns
  // null and puts a readable description in `error`.
  static std::unique_ptr<InotifyWatcher> create(Handler handler, std::string* error,
                                                BatchEnd batch_end = nullptr);

  // Whether an instance can be created here at all. Creates one and closes
  // it at once: instances are a per-user resource (128 by default).
  static bool probe(std::string* error);

  // Wakes the reader thread, waits for it to end and closes the descriptors.
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches `path` (a file, or a directory with everything below it). A
  // path may be watched more than once; each watch() needs its unwatch().
  // Returns false when the path does not exist or the kernel refuses it.
  bool watch(const std::string& path, std::string* error = nullptr);

  // Drops one watch() of `path`. When none is left, stops watching it and
  // the directories below it that no other watched path covers.
  bool unwatch(const std::string& path);

  // Number of kernel watches held (directories plus watched files).
  size_t watch_count() const;

  struct Impl;

 private:
  explicit InotifyWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
