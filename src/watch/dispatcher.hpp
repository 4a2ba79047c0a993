// The skeleton shared by the dispatchers that watch the filesystem.
//
// A dispatcher owns, per run: one unbounded channel of `Message`s, a producer
// (the inotify watcher's reader thread, or a polling thread) and a dispatch
// thread that turns messages into Python records and calls the subscribers
// with the interpreter lock held. Everything that differs between watchers
// (which events count, how polling compares, which record type is built)
// is a `WatchPolicy`; everything else lives here once:
//   - runs: each start() makes a `Run` with its own run token and channel, so
//     threads of a stopped run end even when start() follows at once;
//     stop() wakes them all (no thread waits out a timer), releases the
//     watcher, which ends its reader thread, and waits for the run's
//     threads to end (not when one of them stops it, nor at interpreter
//     exit, whose hook waits for them itself);
//   - backend choice: `use_polling` (the Python backend name is "polling")
//     always polls; otherwise a native watcher is tried and polling is the
//     fallback, with the policy's message when it cannot be created;
//   - the polling thread, whose first snapshot start() takes before it
//     returns, and which picks up paths added or removed while it runs (a
//     new path's existing entries form its baseline, a removed path's
//     entries are dropped without reports); in polling mode it runs even
//     with no paths, so that add_path() takes effect;
//   - subscribers, kept copy-on-write with stable ids, so a handle removes
//     exactly its own subscriber whatever was removed before;
//   - counters, the kind filter, pending-rename storage for the policy;
//   - interpreter exit: a running dispatcher is registered with
//     host::stop_at_exit and stopped by the exit hook.
//
// Reusing it for another watcher:
//   1. Derive from WatchPolicy: on_event (reader thread, no Python), scan and
//      compare (polling thread, no Python), make_record (interpreter lock
//      held), optionally on_wake (dispatch thread, for timed decisions such
//      as "a rename source without a target after 500 ms"); for native
//      runs, what the tree picture holds and the messages a resync after a
//      kernel overflow sends (pictures_directories_only, resync_message).
//   2. Build the Python type with watch/binding.hpp: its constructor parser,
//      method table and getters are shared; only the PyType_Spec, the policy
//      and the subscription-handle type are the watcher's own.
//
// Lock order: interpreter lock, then the lifecycle gate (start, stop,
// add_path, remove_path), then the state mutex. The gate is no mutex: its
// holder gives the interpreter lock away while it walks a tree or ends the
// reader thread and takes it back still holding the gate, and a thread that
// finds the gate busy waits with the interpreter lock released. Nobody waits
// for the interpreter lock while holding the state mutex. Pending renames
// have a mutex of their own, taken alone and never with the interpreter lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../../host/mutex.hpp"
#include "../../host/ref.hpp"
#include "../../host/shutdown.hpp"
#include "../core/operator_support.hpp"
#include "../core/hot_source.hpp"
#include "../platform/channel.hpp"
#include "../platform/inotify_watcher.hpp"
#include "../platform/tree_picture.hpp"

namespace watch {

// One change on its way from a producer to the dispatch thread.
struct Message {
  std::string path;  // operating-system bytes; decoded when the record is built
  std::optional<std::string> old_path;
  uint32_t kind = 0;
  bool is_directory = false;
  std::optional<uint64_t> size;
  // A record that fails to build adds to error_count unless this is false.
  bool count_errors = true;
  // Found by comparing a rescan with the picture after an overflow.
  bool resync = false;
};

using MessageChannel = platform::Channel<Message>;
using Sender = MessageChannel::Sender;

// The messages a policy makes for the events of one kernel batch. They are
// gathered on the reader thread and queued in one step when the batch ends:
// one channel lock and at most one wake-up per batch instead of per message.
class Outbox {
 public:
  explicit Outbox(Sender sender) : sender_(std::move(sender)) {}
  void send(Message message) { pending_.push_back(std::move(message)); }
  // Queues what was gathered, waking the dispatch thread if it sleeps.
  void flush() { sender_.send_all(pending_); }

 private:
  Sender sender_;
  std::vector<Message> pending_;  // keeps its capacity from batch to batch
};

// Polling snapshot: path -> what polling compares. Keys are the walker's
// paths, which begin with the root as given (trailing slashes trimmed).
struct SnapshotEntry {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t size = 0;
  bool is_directory = false;
};
using Snapshot = std::unordered_map<std::string, SnapshotEntry>;

// The source of a rename whose target has not been seen yet.
struct PendingRename {
  uint32_t cookie = 0;  // 0 never pairs (self-move events carry none)
  std::string path;
  bool is_directory = false;
  std::chrono::steady_clock::time_point since;
};

// Rename sources waiting for their targets, matched by kernel cookie:
// renames made at once in several directories interleave their halves.
// Bounded in number (the oldest goes first); the policy decides when a
// source is old enough to have left the tree.
class PendingRenames {
 public:
  static constexpr size_t kMaxEntries = 16384;

  void remember(PendingRename source);
  // The source with `cookie`, taken out; none for cookie 0.
  std::optional<PendingRename> take(uint32_t cookie);
  // Takes out, oldest first, the sources remembered more than `window` ago.
  std::vector<PendingRename> expire(std::chrono::steady_clock::duration window);
  void clear();

 private:
  std::mutex mutex_;
  std::deque<PendingRename> entries_;  // oldest first
};

class WatchEngine;

class WatchPolicy {
 public:
  virtual ~WatchPolicy() = default;

  // Text printed on standard output, followed by the facility's error and a
  // line feed, when a native run cannot create its watcher; null: silent.
  virtual const char* watcher_failure_prefix() const { return nullptr; }

  // Reader thread, no interpreter lock: messages for one watcher event.
  // The event's strings may be moved into the messages.
  virtual void on_event(WatchEngine& engine, platform::WatchEvent& event,
                        Outbox& out) const = 0;

  // Polling thread: adds what `root` contributes to `snapshot`.
  // `keep_going` turns false when the run stops.
  virtual void scan(const std::string& root, Snapshot& snapshot,
                    const std::function<bool()>& keep_going) const = 0;

  // Polling thread: the messages for the change `before` -> `after`, in the
  // order they are to be delivered.
  virtual void compare(const Snapshot& before, const Snapshot& after,
                       std::vector<Message>& out) const = 0;

  // Dispatch thread, on every wake-up (at least every 200 ms), no lock and
  // no interpreter lock held: messages to deliver before the channel's.
  virtual void on_wake(WatchEngine& engine, std::vector<Message>& out) const {
    (void)engine;
    (void)out;
  }

  // Interpreter lock held: the record for `message`, or null with the
  // Python error set.
  virtual host::Ref make_record(const Message& message) const = 0;

  // Native runs keep a picture of the watched trees (of their directories
  // only, when this says so) to resynchronise after a kernel overflow.
  virtual bool pictures_directories_only() const = 0;

  // Reader thread: the message for one difference a resync found, if the
  // watcher reports that kind of difference.
  virtual std::optional<Message> resync_message(platform::TreePicture::Diff diff,
                                                const std::string& path,
                                                const struct stat* info, bool is_directory) const = 0;
};

struct DispatcherConfig {
  std::vector<std::string> paths;
  bool use_polling = false;
  std::optional<std::unordered_set<uint32_t>> change_types;  // absent: every kind
  uint64_t interval_ms = 500;
};

class WatchEngine : public std::enable_shared_from_this<WatchEngine> {
 public:
  static std::shared_ptr<WatchEngine> create(std::shared_ptr<const WatchPolicy> policy,
                                                DispatcherConfig config);
  ~WatchEngine();

  // Python-facing operations. Callers hold the interpreter lock. start()
  // throws std::runtime_error("failed to spawn thread") when a thread
  // cannot be started.
  void start();
  // Returns once the run's threads have ended, the interpreter lock given
  // away meanwhile; a subscriber stopping its own dispatcher does not wait
  // for its own thread.
  void stop() { stop_run(true); }
  uint64_t subscribe(PyObject* callable);
  void unsubscribe(uint64_t id);
  void add_path(const std::string& path);
  void remove_path(const std::string& path);

  bool running() const;

  // For the Python object's tp_traverse and tp_clear (interpreter lock
  // held). While a run is on, its threads hold this engine and deliver to the
  // subscribers: the subscribers are then reached from outside Python, so
  // they are neither reported nor cleared. A stopped engine reports and drops
  // them like any Python container.
  int traverse_subscribers(visitproc visit, void* arg) const;
  void clear_subscribers();

  uint64_t dispatch_count() const { return dispatch_count_.load(std::memory_order_relaxed); }
  uint64_t error_count() const { return error_count_.load(std::memory_order_relaxed); }
  uint64_t overflow_count() const { return overflow_count_.load(std::memory_order_relaxed); }
  std::vector<std::string> paths() const;
  const WatchPolicy& policy() const { return *policy_; }
  // Whether records of `kind` reach the subscribers: the change-type filter,
  // fixed at construction. Producers may skip the work for refused kinds.
  bool wants(uint32_t kind) const {
    if (kind < 64) return ((wanted_ >> kind) & 1) != 0;
    return !config_.change_types || config_.change_types->count(kind) != 0;
  }
  // Fired at the end of every stop(): async iterations over the dispatcher
  // end there. Subscribers are not told.
  const core::SharedEndSignal& ends() const { return ends_; }

  // For policies: this dispatcher's unpaired rename sources. They survive
  // stop() and start(): a path that left the tree is still reported.
  PendingRenames& pending() { return pending_; }
  // For policies' on_wake: the sources whose targets never came within
  // `window`, taken out and dropped from the picture (a directory with its
  // contents): they left the tree.
  std::vector<PendingRename> take_moved_out(std::chrono::steady_clock::duration window);

  // For policies, on the reader thread. What a native run knows of its
  // trees: kept up to date from the events, and compared with a rescan
  // when the kernel dropped events.
  platform::TreePicture& picture() { return picture_; }
  // After an overflow: counts it, rescans and sends what changed unseen.
  // Until the watcher has caught up, queued events may repeat what the
  // rescan found; policies check them against the picture meanwhile.
  void resync(Outbox& out);
  bool catching_up() const { return catching_up_.load(std::memory_order_relaxed); }
  void caught_up() { catching_up_.store(false, std::memory_order_relaxed); }

  struct Run;

 private:
  WatchEngine(std::shared_ptr<const WatchPolicy> policy, DispatcherConfig config);

  struct Subscriber {
    uint64_t id;
    // Shared by the copy-on-write lists; dropped on whichever thread lets
    // go of the last list that holds it.
    std::shared_ptr<const host::ThreadSafeRef> callable;
  };
  using SubscriberList = std::shared_ptr<const std::vector<Subscriber>>;

  void stop_run(bool wait_for_threads);
  static void dispatch_loop(std::shared_ptr<WatchEngine> self, std::shared_ptr<Run> run);
  static void poll_loop(std::shared_ptr<WatchEngine> self, std::shared_ptr<Run> run,
                        Sender out, std::vector<std::string> roots, Snapshot before);
  // False when the interpreter is closing.
  bool deliver_batch(Run& run, std::deque<Message>& batch);
  void deliver_one(const Message& message, const std::vector<Subscriber>& subscribers);
  Snapshot scan_roots(const std::vector<std::string>& roots, const Run& run) const;

  const std::shared_ptr<const WatchPolicy> policy_;
  const DispatcherConfig config_;
  const core::SharedEndSignal ends_ = std::make_shared<core::EndSignal>();
  const uint64_t wanted_;  // bit k: kind k passes the filter

  core::ops::CallGate lifecycle_;  // interpreter lock held to enter and leave
  mutable host::Mutex state_mutex_;
  // Guarded by state_mutex_. subscribers_ and running_ also change only with
  // the interpreter lock held, so the collector (which holds it) may read
  // them without the mutex.
  std::unique_ptr<platform::InotifyWatcher> watcher_;
  std::shared_ptr<Run> run_;
  std::vector<std::thread> threads_;  // the run's poll and dispatch threads
  SubscriberList subscribers_;
  uint64_t next_subscriber_id_ = 1;
  std::vector<std::string> paths_;
  bool running_ = false;
  uint64_t exit_token_ = 0;

  PendingRenames pending_;
  platform::TreePicture picture_;
  std::atomic<bool> catching_up_{false};
  std::atomic<uint64_t> overflow_count_{0};
  std::atomic<uint64_t> dispatch_count_{0};
  std::atomic<uint64_t> error_count_{0};
};

// Python strings from operating-system bytes: invalid UTF-8 becomes U+FFFD.
host::Ref decode_os_path(const std::string& bytes);
// A message's path and old path (null when it has none) as Python strings;
// false with the Python error set.
bool decode_message_paths(const Message& message, host::Ref& path, host::Ref& old_path);

}  // namespace watch
