#include "file_dispatcher.hpp"

#include <sys/stat.h>

#include "../../host/types.hpp"
#include "../platform/walk.hpp"
#include "file_record.hpp"

namespace file_watcher {
namespace {

using host::Ref;
using platform::WatchEvent;
using platform::WatchEventKind;
using watch::Message;

// A message for a path that (normally) still exists: directory-ness and
// size are read from it now, following a final link. `link_info` is what
// lstat just said of it (null: not read yet); only a link is read again.
Message present(std::string path, uint32_t kind, const struct stat* link_info = nullptr) {
  Message m;
  m.kind = kind;
  struct stat followed;
  const struct stat* st = link_info;
  if (!st || S_ISLNK(st->st_mode)) st = stat(path.c_str(), &followed) == 0 ? &followed : nullptr;
  if (st) {
    m.is_directory = S_ISDIR(st->st_mode);
    if (!m.is_directory) m.size = static_cast<uint64_t>(st->st_size);
  }
  m.path = std::move(path);
  return m;
}

// A removal: the path is gone, so whether it was a directory comes from the
// kernel's flag on the event (reading the path now would always say no).
Message removed(std::string path, bool was_directory) {
  Message m;
  m.kind = kDeleted;
  m.is_directory = was_directory;
  m.path = std::move(path);
  return m;
}

// What the picture knew of `path` before it was updated to how it is now
// (not following a final link, as the rescan does); `no` when it is gone.
// `info` keeps the lstat for the message; null when the path is gone.
platform::TreePicture::Known note_present(platform::TreePicture& picture, const std::string& path,
                                          struct stat& st, const struct stat*& info) {
  info = nullptr;
  if (lstat(path.c_str(), &st) != 0) return platform::TreePicture::Known::no;
  info = &st;
  return picture.upsert(path, st);
}

// A rename's target follows its source at once in the kernel's queue; a
// source without one after this long moved out of the tree.
constexpr auto kPairingWindow = std::chrono::milliseconds(500);

class FilePolicy final : public watch::WatchPolicy {
 public:
  const char* watcher_failure_prefix() const override {
    return "[file_watcher] 创建 watcher 失败: ";
  }

  // Every event also updates the run's picture of the tree. While the
  // watcher catches up after an overflow, queued events may describe what
  // the rescan already reported: those are checked against the picture
  // and dropped when it knew them.
  void on_event(watch::WatchEngine& engine, WatchEvent& ev,
                watch::Outbox& out) const override {
    platform::TreePicture& picture = engine.picture();
    bool catching_up = engine.catching_up();
    // The picture follows every event; the message is only built for kinds
    // the filter lets through.
    struct stat st;
    const struct stat* info;
    switch (ev.kind) {
      case WatchEventKind::access:
      case WatchEventKind::attrib:
      case WatchEventKind::modify: {
        auto known = note_present(picture, ev.path, st, info);
        if (catching_up && known != platform::TreePicture::Known::changed) break;
        uint32_t kind = ev.kind == WatchEventKind::access   ? kAccess
                        : ev.kind == WatchEventKind::attrib ? kAttrib
                                                            : kModified;
        if (!engine.wants(kind)) break;
        out.send(present(std::move(ev.path), kind, info));
        break;
      }
      case WatchEventKind::create: {
        auto known = note_present(picture, ev.path, st, info);
        if (catching_up && known != platform::TreePicture::Known::no) break;
        if (!engine.wants(kCreated)) break;
        out.send(present(std::move(ev.path), kCreated, info));
        break;
      }
      case WatchEventKind::moved_from:
      case WatchEventKind::move_self:
        // A self-move carries no cookie (0), so it never pairs: a watched
        // root that moved away is reported as moved out.
        engine.pending().remember(watch::PendingRename{ev.kind == WatchEventKind::moved_from ? ev.cookie : 0,
                                                     ev.path, ev.is_directory,
                                                     std::chrono::steady_clock::now()});
        break;
      case WatchEventKind::moved_to: {
        // Only the source with the same kernel cookie is this file's old
        // name; without one, this target came from outside the tree.
        auto source = engine.pending().take(ev.cookie);
        if (source) {
          bool was_known = picture.known(ev.path);
          bool moved = picture.rename(source->path, ev.path);
          info = nullptr;
          if (!moved) note_present(picture, ev.path, st, info);
          if (catching_up && !moved && was_known) break;
          if (!engine.wants(kRenamed)) break;
          Message m = present(ev.path, kRenamed, info);
          m.old_path = std::move(source->path);
          out.send(std::move(m));
        } else {
          auto known = note_present(picture, ev.path, st, info);
          if (catching_up && known != platform::TreePicture::Known::no) break;
          if (!engine.wants(kCreated)) break;
          out.send(present(ev.path, kCreated, info));
        }
        break;
      }
      case WatchEventKind::renamed:
        if (catching_up) break;  // the rename itself was checked above
        if (!engine.wants(kModified)) break;
        out.send(present(ev.from_path, kModified));
        out.send(present(ev.path, kModified));
        break;
      case WatchEventKind::remove:
      case WatchEventKind::remove_self: {
        bool was_known = picture.erase(ev.path);
        if (catching_up && !was_known) break;
        if (!engine.wants(kDeleted)) break;
        out.send(removed(std::move(ev.path), ev.is_directory));
        break;
      }
      case WatchEventKind::overflow:
        engine.resync(out);
        break;
      case WatchEventKind::caught_up:
        engine.caught_up();
        break;
    }
  }

  void on_wake(watch::WatchEngine& engine, std::vector<Message>& out) const override {
    // A source whose target never came left the tree: one record for it,
    // a directory included (its contents left with it).
    for (watch::PendingRename& gone : engine.take_moved_out(kPairingWindow)) {
      if (!engine.wants(kMovedOut)) continue;
      Message m;
      m.kind = kMovedOut;
      m.is_directory = gone.is_directory;
      m.path = std::move(gone.path);
      out.push_back(std::move(m));
    }
  }

  bool pictures_directories_only() const override { return false; }

  std::optional<Message> resync_message(platform::TreePicture::Diff diff, const std::string& path,
                                        const struct stat* info, bool is_directory) const override {
    if (diff == platform::TreePicture::Diff::vanished) return removed(path, is_directory);
    Message m;
    m.path = path;
    m.kind = diff == platform::TreePicture::Diff::appeared ? kCreated : kModified;
    m.is_directory = is_directory;
    if (!is_directory && info) m.size = static_cast<uint64_t>(info->st_size);
    return m;
  }

  void scan(const std::string& root, watch::Snapshot& snapshot,
            const std::function<bool()>& keep_going) const override {
    platform::WalkOptions options;
    options.follow_symlinks = true;
    options.stat_non_directories = true;
    platform::walk(
        root, options,
        [&](const platform::WalkEntry& e) {
          watch::SnapshotEntry entry;
          entry.mtime_sec = e.info->st_mtim.tv_sec;
          entry.mtime_nsec = e.info->st_mtim.tv_nsec;
          entry.size = static_cast<uint64_t>(e.info->st_size);
          entry.is_directory = e.is_directory;
          snapshot.insert_or_assign(e.path, entry);
          return true;
        },
        keep_going);
  }

  void compare(const watch::Snapshot& before, const watch::Snapshot& after,
               std::vector<Message>& out) const override {
    for (const auto& [path, now] : after) {
      auto old = before.find(path);
      uint32_t kind;
      if (old == before.end()) {
        kind = kCreated;
      } else if (old->second.mtime_sec != now.mtime_sec || old->second.mtime_nsec != now.mtime_nsec) {
        kind = kModified;
      } else {
        continue;  // a size change alone is not reported
      }
      Message m;
      m.path = path;
      m.kind = kind;
      m.is_directory = now.is_directory;
      if (!now.is_directory) m.size = now.size;
      out.push_back(std::move(m));
    }
    for (const auto& [path, old] : before) {
      if (after.count(path) == 0) out.push_back(removed(path, old.is_directory));
    }
  }

  Ref make_record(const Message& m) const override {
    Ref path, old_path;
    if (!watch::decode_message_paths(m, path, old_path)) return {};
    return make_file_data(std::move(path), std::move(old_path), m.kind, m.is_directory, m.size,
                          m.resync);
  }
};

struct FileWatcher {
  static constexpr const char* kDispatcherName = "FileDispatcher";
  static constexpr const char* kDispatcherQualifiedName = "tidewire.FileDispatcher";
  static constexpr const char* kDispatcherDoc =
      "FileDispatcher(paths=None, backend=\"auto\", change_types=None, interval=0.5)\n--\n\n"
      "Watches files and directory trees and calls its subscribers with a FileData "
      "for every change.";
  static constexpr const char* kHandleQualifiedName = "tidewire.SubscriptionHandle";
  static constexpr const char* kHandleDoc = "Removes one subscriber from a FileDispatcher.";

  // The file policy keeps no state of its own: every dispatcher shares one.
  static std::shared_ptr<const watch::WatchPolicy> make_policy() {
    static const auto policy = std::make_shared<const FilePolicy>();
    return policy;
  }
};
using FileClasses = watch::DispatcherClasses<FileWatcher>;

}  // namespace

PyTypeObject* file_dispatcher_type() { return FileClasses::dispatcher_type(); }
PyTypeObject* subscription_handle_type() { return FileClasses::handle_type(); }

Ref new_file_dispatcher(watch::DispatcherArgs args) { return FileClasses::create(std::move(args)); }

}  // namespace file_watcher
