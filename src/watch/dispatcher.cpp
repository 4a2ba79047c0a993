#include "dispatcher.hpp"


#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "../../host/errors.hpp"
#include "../../host/gil.hpp"
#include "../platform/run_token.hpp"
#include "../../host/shutdown.hpp"
#include "../core/observable.hpp"
#include "../platform/walk.hpp"

namespace watch {

using host::Ref;

namespace {

// How long the dispatch thread waits on the channel before it looks at its
// run again. Stop wakes it at once; this only bounds a missed wake-up.
constexpr auto kReceiveWait = std::chrono::milliseconds(200);
// How long the dispatch thread keeps the interpreter lock while a burst is
// queued, before giving other Python threads their turn.
constexpr auto kDeliverSlice = std::chrono::milliseconds(2);
constexpr unsigned kClockEvery = 8;
// How long stop() waits for the run's threads. They end within a
// subscriber call of being woken; one that never returns (or waits for
// the thread that stops it) is left to end on its own.
constexpr auto kThreadsEndWait = std::chrono::seconds(5);
bool covered_by(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (platform::path_is_under(path, platform::trim_trailing_slashes(root))) return true;
  }
  return false;
}

// Holds the lifecycle gate for a scope; entered and left with the
// interpreter lock held.
class LifecycleHold {
 public:
  explicit LifecycleHold(core::ops::CallGate& gate) : gate_(gate), entered_(gate.enter()) {}
  ~LifecycleHold() {
    if (entered_) gate_.leave();
  }
  LifecycleHold(const LifecycleHold&) = delete;
  LifecycleHold& operator=(const LifecycleHold&) = delete;

  // Leaves the gate before the end of the scope.
  void unlock() {
    if (entered_) gate_.leave();
    entered_ = false;
  }

 private:
  core::ops::CallGate& gate_;
  bool entered_;  // false: this thread holds it already (a subscriber stopping its own start)
};

// Bit k set: kind k passes the filter. Every kind a watcher sends is below
// 64, so the set itself is consulted only for kinds nobody sends.
uint64_t wanted_mask(const std::optional<std::unordered_set<uint32_t>>& kinds) {
  if (!kinds) return ~uint64_t{0};
  uint64_t mask = 0;
  for (uint32_t k : *kinds) {
    if (k < 64) mask |= uint64_t{1} << k;
  }
  return mask;
}

}  // namespace

struct WatchEngine::Run {
  std::shared_ptr<MessageChannel> channel = MessageChannel::create();
  platform::RunToken token;

  // Interpreter lock held.
  void stop() {
    token.stop();
    channel->close();
  }
  bool is_stopped() const { return token.stopped(); }

  // Each thread of the run says so as its last act, after it let go of
  // every Python reference and of the engine.
  void thread_ended() {
    {
      std::lock_guard<std::mutex> lock(ended_mutex_);
      --threads_running_;
    }
    ended_.notify_all();
  }
  void threads_starting(int count) {
    std::lock_guard<std::mutex> lock(ended_mutex_);
    threads_running_ = count;
  }
  // Without the interpreter lock: true once every thread has ended.
  bool wait_threads_ended(std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(ended_mutex_);
    return ended_.wait_for(lock, limit, [this] { return threads_running_ <= 0; });
  }

 private:
  std::mutex ended_mutex_;  // taken alone, never with the interpreter lock
  std::condition_variable ended_;
  int threads_running_ = 0;
};

WatchEngine::WatchEngine(std::shared_ptr<const WatchPolicy> policy, DispatcherConfig config)
    : policy_(std::move(policy)),
      config_(std::move(config)),
      wanted_(wanted_mask(config_.change_types)),
      subscribers_(std::make_shared<const std::vector<Subscriber>>()),
      paths_(config_.paths),
      picture_(policy_->pictures_directories_only()) {}

std::shared_ptr<WatchEngine> WatchEngine::create(std::shared_ptr<const WatchPolicy> policy,
                                                       DispatcherConfig config) {
  return std::shared_ptr<WatchEngine>(new WatchEngine(std::move(policy), std::move(config)));
}

WatchEngine::~WatchEngine() {
  // Only a run stopped without waiting leaves its threads here, and this
  // may be one of them dropping the last hold on the engine.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

bool WatchEngine::running() const {
  host::LockHoldingGil lock(state_mutex_);
  return running_;
}

// Polling thread, without the interpreter lock.
std::vector<std::string> WatchEngine::paths() const {
  std::lock_guard<host::Mutex> lock(state_mutex_);
  return paths_;
}

void WatchEngine::start() {
  LifecycleHold lifecycle(lifecycle_);
  std::vector<std::string> paths;
  {
    host::LockHoldingGil lock(state_mutex_);
    if (running_) return;
    paths = paths_;
  }
  auto self = shared_from_this();
  auto run = std::make_shared<Run>();

  std::unique_ptr<platform::InotifyWatcher> watcher;
  if (!config_.use_polling) {
    std::string error;
    // The reader hands a batch of kernel events on at once, not message by
    // message: a lock round and a wake-up cost more than the message. Both
    // handlers run on the reader thread only.
    auto out = std::make_shared<Outbox>(run->channel->sender());
    watcher = platform::InotifyWatcher::create(
        [self, out](platform::WatchEvent& event) { self->policy_->on_event(*self, event, *out); },
        &error, [out] { out->flush(); });
    if (!watcher) {
      if (const char* prefix = policy_->watcher_failure_prefix()) {
        host::write_fd(1, std::string(prefix) + error + "\n");
      }
    } else {
      // Walking a large tree takes a while; other Python threads go on.
      host::GilRelease released;
      for (const std::string& path : paths) watcher->watch(path);
      // After the watches: what changes meanwhile also arrives as events.
      picture_.clear();
      catching_up_.store(false, std::memory_order_relaxed);
      for (const std::string& path : paths) picture_.add_root(path);
    }
  }

  Snapshot baseline;
  if (!watcher) {
    // The first snapshot is taken before start() returns, so a change made
    // right after it is never folded into the baseline and lost.
    host::GilRelease released;
    baseline = scan_roots(paths, *run);
  }

  // The engine is handed over as an argument, so it is released before
  // the thread says it has ended.
  std::vector<std::thread> threads;
  run->threads_starting(watcher ? 1 : 2);
  try {
    if (!watcher) {
      threads.emplace_back([self, run, out = run->channel->sender(), paths = std::move(paths),
                            baseline = std::move(baseline)]() mutable {
        poll_loop(std::move(self), run, std::move(out), std::move(paths), std::move(baseline));
        run->thread_ended();
      });
    }
    threads.emplace_back([self, run]() mutable {
      dispatch_loop(std::move(self), run);
      run->thread_ended();
    });
  } catch (const std::system_error&) {
    run->stop();
    host::GilRelease released;
    for (std::thread& t : threads) t.join();
    watcher.reset();
    throw std::runtime_error("failed to spawn thread");
  }

  std::weak_ptr<WatchEngine> weak = self;
  uint64_t token = host::stop_at_exit([weak] {
    if (auto engine = weak.lock()) engine->stop_run(false);
  });
  host::LockHoldingGil lock(state_mutex_);
  running_ = true;
  run_ = std::move(run);
  watcher_ = std::move(watcher);
  threads_ = std::move(threads);
  exit_token_ = token;
}

void WatchEngine::stop_run(bool wait_for_threads) {
  LifecycleHold lifecycle(lifecycle_);
  std::shared_ptr<Run> run;
  std::unique_ptr<platform::InotifyWatcher> watcher;
  std::vector<std::thread> threads;
  uint64_t token = 0;
  {
    host::LockHoldingGil lock(state_mutex_);
    running_ = false;
    run = std::move(run_);
    watcher = std::move(watcher_);
    threads = std::move(threads_);
    token = std::exchange(exit_token_, 0);
  }
  if (run) run->stop();
  if (token) host::forget_at_exit(token);
  if (watcher) {
    // Ends the reader thread; it never needs the interpreter lock, but it
    // may be finishing a scan of a new directory.
    host::GilRelease released;
    watcher.reset();
    picture_.clear();
  }
  // A finishing thread may still be in a subscriber that adds a path or
  // stops this dispatcher: the gate is free before its threads are waited for.
  lifecycle.unlock();
  if (!threads.empty()) {
    bool own_thread = false;
    for (const std::thread& t : threads) own_thread = own_thread || t.get_id() == std::this_thread::get_id();
    // At interpreter exit a thread may be parked for good; the exit hook
    // waits for threads inside Python with its own deadline.
    bool wait = wait_for_threads && !own_thread && !host::interpreter_closing();
    if (wait) {
      // They need the interpreter lock to leave: for the subscriber they
      // are in, and to drop their thread state and references.
      host::GilRelease released;
      wait = run->wait_threads_ended(kThreadsEndWait);
      if (wait) {
        for (std::thread& t : threads) t.join();
      }
    }
    for (std::thread& t : threads) {
      if (t.joinable()) t.detach();
    }
  }
  // Listeners call Python: no lock of ours may be held.
  ends_->fire();
}

uint64_t WatchEngine::subscribe(PyObject* callable) {
  auto held = std::make_shared<const host::ThreadSafeRef>(Ref::borrow(callable));
  SubscriberList previous;
  uint64_t id;
  {
    host::LockHoldingGil lock(state_mutex_);
    auto grown = std::make_shared<std::vector<Subscriber>>(*subscribers_);
    id = next_subscriber_id_++;
    grown->push_back(Subscriber{id, std::move(held)});
    previous = std::exchange(subscribers_, std::move(grown));
  }
  return id;
}

void WatchEngine::unsubscribe(uint64_t id) {
  SubscriberList previous;  // released after the mutex, under the interpreter lock
  {
    host::LockHoldingGil lock(state_mutex_);
    auto kept = std::make_shared<std::vector<Subscriber>>();
    kept->reserve(subscribers_->size());
    for (const Subscriber& s : *subscribers_) {
      if (s.id != id) kept->push_back(s);
    }
    if (kept->size() == subscribers_->size()) return;
    previous = std::exchange(subscribers_, std::move(kept));
  }
}

int WatchEngine::traverse_subscribers(visitproc visit, void* arg) const {
  if (running_) return 0;
  for (const Subscriber& s : *subscribers_) Py_VISIT(s.callable->get());
  return 0;
}

void WatchEngine::clear_subscribers() {
  SubscriberList previous;  // released after the mutex
  {
    host::LockHoldingGil lock(state_mutex_);
    if (running_) return;
    previous = std::exchange(subscribers_, std::make_shared<const std::vector<Subscriber>>());
  }
}

void WatchEngine::add_path(const std::string& path) {
  LifecycleHold lifecycle(lifecycle_);
  platform::InotifyWatcher* watcher;
  {
    host::LockHoldingGil lock(state_mutex_);
    paths_.push_back(path);
    watcher = watcher_.get();
  }
  // The lifecycle gate keeps the watcher alive: only stop() releases it.
  if (watcher) {
    host::GilRelease released;
    if (watcher->watch(path)) picture_.add_root(path);
  }
}

void WatchEngine::remove_path(const std::string& path) {
  LifecycleHold lifecycle(lifecycle_);
  platform::InotifyWatcher* watcher;
  std::optional<std::string> removed;
  {
    host::LockHoldingGil lock(state_mutex_);
    std::filesystem::path wanted(path);
    for (auto it = paths_.begin(); it != paths_.end(); ++it) {
      if (std::filesystem::path(*it) == wanted) {
        removed = std::move(*it);
        paths_.erase(it);
        break;
      }
    }
    watcher = watcher_.get();
  }
  // Only a path that was being watched is unwatched, and only once per
  // entry: the watcher counts watches, so a duplicate entry, or another
  // watched path that covers this one, keeps its events.
  if (watcher && removed) {
    host::GilRelease released;
    if (watcher->unwatch(*removed)) picture_.remove_root(*removed);
  }
}

void WatchEngine::dispatch_loop(std::shared_ptr<WatchEngine> self, std::shared_ptr<Run> run) {
  try {
    host::KeptThreadState thread_state;
    std::deque<Message> batch;
    std::vector<Message> extra;
    while (!run->is_stopped()) {
      extra.clear();
      self->policy_->on_wake(*self, extra);
      for (Message& m : extra) batch.push_back(std::move(m));
      if (batch.empty()) {
        auto status = run->channel->receive(batch, kReceiveWait);
        if (status == MessageChannel::Status::disconnected) break;
        if (status == MessageChannel::Status::timeout) continue;
      }
      if (!self->deliver_batch(*run, batch)) break;
    }
  } catch (...) {
    host::continue_forced_unwind();
    // Out of memory in a background thread: the run ends, the process lives.
  }
}

bool WatchEngine::deliver_batch(Run& run, std::deque<Message>& batch) {
  while (!batch.empty()) {
    if (run.is_stopped()) {
      batch.clear();
      return true;
    }
    // Refused kinds are dropped before any Python work: they take no
    // sequence number and count nowhere.
    if (!wants(batch.front().kind)) {
      batch.pop_front();
      continue;
    }
    host::PythonEntry entry;
    if (!entry.ok()) {
      batch.clear();
      return false;
    }
    // Subscribers change only under the interpreter lock, which this thread
    // holds between its calls: the list is taken once per slice and again
    // only when a subscriber's call replaced it.
    SubscriberList subscribers = subscribers_;
    auto slice_end = std::chrono::steady_clock::now() + kDeliverSlice;
    // The clock is read every few records: reading it costs about as much
    // as a small record, and a subscriber that runs long is interrupted by
    // the interpreter's own switch interval anyway.
    unsigned unclocked = 0;
    bool first = true;
    do {
      Message message = std::move(batch.front());
      batch.pop_front();
      // The front message passed the check above.
      if (!first && !wants(message.kind)) continue;
      first = false;
      if (subscribers != subscribers_) subscribers = subscribers_;
      deliver_one(message, *subscribers);
      // A subscriber may have stopped this run: what is still queued is
      // not delivered.
      if (run.is_stopped()) {
        batch.clear();
        return true;
      }
    } while (!batch.empty() &&
             (++unclocked % kClockEvery != 0 || std::chrono::steady_clock::now() < slice_end));
  }
  return true;
}

void WatchEngine::deliver_one(const Message& message, const std::vector<Subscriber>& subscribers) {
  Ref record = policy_->make_record(message);
  if (!record) {
    PyErr_Clear();
    if (message.count_errors) error_count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (const Subscriber& s : subscribers) core::deliver_ignoring_errors(s.callable->get(), record.get());
  dispatch_count_.fetch_add(1, std::memory_order_relaxed);
}

Snapshot WatchEngine::scan_roots(const std::vector<std::string>& roots, const Run& run) const {
  Snapshot snapshot;
  std::function<bool()> keep_going = [&run] { return !run.is_stopped(); };
  for (const std::string& root : roots) {
    if (!platform::usable_path(root)) continue;
    policy_->scan(root, snapshot, keep_going);
  }
  return snapshot;
}

void WatchEngine::poll_loop(std::shared_ptr<WatchEngine> self, std::shared_ptr<Run> run,
                               Sender out, std::vector<std::string> roots, Snapshot before) {
  try {
    for (;;) {
      if (!run->token.sleep_for(self->config_.interval_ms)) return;
      std::vector<std::string> now_roots = self->paths();
      Snapshot after = self->scan_roots(now_roots, *run);
      if (run->is_stopped()) return;
      if (now_roots != roots) {
        // Paths added since the last pass start from what they hold now;
        // paths removed since are forgotten without reports.
        Snapshot base;
        for (auto& [path, entry] : before) {
          if (covered_by(path, now_roots)) base.emplace(path, entry);
        }
        for (auto& [path, entry] : after) {
          if (!covered_by(path, roots)) base.insert_or_assign(path, entry);
        }
        before = std::move(base);
        roots = std::move(now_roots);
      }
      std::vector<Message> messages;
      self->policy_->compare(before, after, messages);
      for (Message& m : messages) {
        if (!out.send(std::move(m))) return;
      }
      before = std::move(after);
    }
  } catch (...) {
    host::continue_forced_unwind();
  }
}

void PendingRenames::remember(PendingRename source) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source.cookie == 0) {
    // A self-move repeats the source its parent's watch already gave.
    for (const PendingRename& p : entries_) {
      if (p.path == source.path) return;
    }
  }
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back(std::move(source));
}

std::optional<PendingRename> PendingRenames::take(uint32_t cookie) {
  if (cookie == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  // The match is normally the newest entry: search from the back.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->cookie == cookie) {
      PendingRename found = std::move(*it);
      entries_.erase(std::next(it).base());
      return found;
    }
  }
  return std::nullopt;
}

std::vector<PendingRename> PendingRenames::expire(std::chrono::steady_clock::duration window) {
  auto limit = std::chrono::steady_clock::now() - window;
  std::vector<PendingRename> out;
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entries_.empty() && entries_.front().since < limit) {
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  return out;
}

void PendingRenames::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

std::vector<PendingRename> WatchEngine::take_moved_out(std::chrono::steady_clock::duration window) {
  std::vector<PendingRename> gone = pending_.expire(window);
  for (const PendingRename& source : gone) picture_.erase(source.path);
  return gone;
}

void WatchEngine::resync(Outbox& out) {
  overflow_count_.fetch_add(1, std::memory_order_relaxed);
  catching_up_.store(true, std::memory_order_relaxed);
  // Targets of the sources still waiting were lost with the overflow; the
  // rescan tells where those paths are now.
  pending_.clear();
  picture_.resync(
      [&](platform::TreePicture::Diff diff, const std::string& path, const struct stat* info,
          bool is_directory) {
        if (auto m = policy_->resync_message(diff, path, info, is_directory)) {
          m->resync = true;
          out.send(std::move(*m));
        }
      });
}

Ref decode_os_path(const std::string& bytes) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

bool decode_message_paths(const Message& message, Ref& path, Ref& old_path) {
  path = decode_os_path(message.path);
  if (!path) return false;
  old_path = Ref();
  if (message.old_path) {
    old_path = decode_os_path(*message.old_path);
    if (!old_path) return false;
  }
  return true;
}

}  // namespace watch
