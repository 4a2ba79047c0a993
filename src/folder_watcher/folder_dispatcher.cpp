// The folder watcher's policy for the shared dispatcher skeleton: which
// watcher events are folder changes, how renames pair and moves out of the
// tree are found, and what polling compares.
#include "folder_dispatcher.hpp"

#include <sys/stat.h>

#include <chrono>

#include "../../host/types.hpp"
#include "../platform/walk.hpp"
#include "folder_record.hpp"
#include "folder_scan.hpp"

namespace folder_watcher {
namespace {

using host::Ref;
using platform::WatchEvent;
using platform::WatchEventKind;
using watch::Message;

// An unpaired rename source older than this has left the watched tree.
constexpr auto kMoveOutAfter = std::chrono::milliseconds(500);

// What the picture knew of the folder `path` before recording it as it is now.
platform::TreePicture::Known note_folder(platform::TreePicture& picture, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return platform::TreePicture::Known::no;
  return picture.upsert(path, st);
}

Message folder_message(std::string path, uint32_t kind) {
  Message m;
  m.path = std::move(path);
  m.kind = kind;
  m.is_directory = true;
  return m;
}

// Unpaired rename sources are kept by the dispatcher engine. Whether an event concerns a folder comes from the kernel's
// directory flag on the event, so removals and moves out of the tree are
// recognised although the path no longer exists when the event is read.
class FolderPolicy final : public watch::WatchPolicy {
 public:
  void on_event(watch::WatchEngine& engine, WatchEvent& ev,
                watch::Outbox& out) const override {
    switch (ev.kind) {
      case WatchEventKind::create:
        if (ev.is_directory) {
          // While catching up after an overflow, a folder the rescan already
          // reported is not reported again.
          auto known = note_folder(engine.picture(), ev.path);
          if (engine.catching_up() && known != platform::TreePicture::Known::no) break;
          out.send(folder_message(ev.path, kCreated));
        }
        break;
      case WatchEventKind::attrib:
        if (ev.is_directory) out.send(folder_message(ev.path, kAttrib));
        break;
      case WatchEventKind::modify:
      case WatchEventKind::access:
        if (ev.is_directory) out.send(folder_message(ev.path, kContent));
        break;
      case WatchEventKind::moved_from:
      case WatchEventKind::move_self:
        // A file's rename source can only pair with a file's target, which
        // is never reported: only folders are remembered. A self-move
        // carries no cookie and so never pairs.
        if (ev.is_directory) {
          engine.pending().remember(watch::PendingRename{
              ev.kind == WatchEventKind::moved_from ? ev.cookie : 0, ev.path, true,
              std::chrono::steady_clock::now()});
        }
        break;
      case WatchEventKind::moved_to:
        if (ev.is_directory) {
          Message m = folder_message(ev.path, kRenamed);
          // No source with its cookie: moved in from outside.
          if (auto source = engine.pending().take(ev.cookie)) {
            bool was_known = engine.picture().known(ev.path);
            bool moved = engine.picture().rename(source->path, ev.path);
            if (!moved) note_folder(engine.picture(), ev.path);
            if (!moved && was_known && engine.catching_up()) break;
            m.old_path = std::move(source->path);
          } else {
            auto known = note_folder(engine.picture(), ev.path);
            if (engine.catching_up() && known != platform::TreePicture::Known::no) break;
          }
          out.send(std::move(m));
        }
        break;
      case WatchEventKind::renamed:
        break;  // the paired moved_to above already reported this rename
      case WatchEventKind::remove:
      case WatchEventKind::remove_self:
        if (ev.is_directory) {
          bool was_known = engine.picture().erase(ev.path);
          if (engine.catching_up() && !was_known) break;
          out.send(folder_message(ev.path, kDeleted));
        }
        break;
      case WatchEventKind::overflow:
        engine.resync(out);
        break;
      case WatchEventKind::caught_up:
        engine.caught_up();
        break;
    }
  }

  void on_wake(watch::WatchEngine& engine, std::vector<Message>& out) const override {
    for (watch::PendingRename& gone : engine.take_moved_out(kMoveOutAfter)) {
      Message m = folder_message(std::move(gone.path), kMovedOut);
      // A move-out record that cannot be built is dropped without counting.
      m.count_errors = false;
      out.push_back(std::move(m));
    }
  }

  bool pictures_directories_only() const override { return true; }

  std::optional<Message> resync_message(platform::TreePicture::Diff diff, const std::string& path,
                                        const struct stat*, bool) const override {
    switch (diff) {
      case platform::TreePicture::Diff::appeared: return folder_message(path, kCreated);
      case platform::TreePicture::Diff::vanished: return folder_message(path, kDeleted);
      case platform::TreePicture::Diff::changed: break;  // folders carry no fingerprint
    }
    return std::nullopt;
  }

  void scan(const std::string& root, watch::Snapshot& snapshot,
            const std::function<bool()>& keep_going) const override {
    scan_folders(root, snapshot, keep_going);
  }

  void compare(const watch::Snapshot& before, const watch::Snapshot& after,
               std::vector<Message>& out) const override {
    for (const auto& [path, now] : after) {
      auto old = before.find(path);
      if (old == before.end()) {
        out.push_back(folder_message(path, kCreated));
      } else if (old->second.mtime_sec != now.mtime_sec || old->second.mtime_nsec != now.mtime_nsec) {
        // A folder's time moves when entries are added, removed or renamed
        // in it: what it directly contains changed.
        out.push_back(folder_message(path, kContent));
      }
    }
    for (const auto& [path, old] : before) {
      if (after.count(path) == 0) out.push_back(folder_message(path, kDeleted));
    }
  }

  Ref make_record(const Message& m) const override {
    Ref path, old_path;
    if (!watch::decode_message_paths(m, path, old_path)) return {};
    return make_folder_data(std::move(path), std::move(old_path), m.kind, m.resync);
  }
};

struct FolderWatcher {
  static constexpr const char* kDispatcherName = "FolderDispatcher";
  static constexpr const char* kDispatcherQualifiedName = "tidewire.FolderDispatcher";
  static constexpr const char* kDispatcherDoc =
      "FolderDispatcher(paths=None, backend=\"auto\", change_types=None, interval=0.5)"
      "\n--\n\nWatches folder trees and calls its subscribers with a FolderData for "
      "every change to a folder.";
  static constexpr const char* kHandleQualifiedName = "tidewire.FolderSubscriptionHandle";
  static constexpr const char* kHandleDoc = "Removes one subscriber from a FolderDispatcher.";

  // The folder policy keeps no state of its own: every dispatcher shares one.
  static std::shared_ptr<const watch::WatchPolicy> make_policy() {
    static const auto policy = std::make_shared<const FolderPolicy>();
    return policy;
  }
};
using FolderClasses = watch::DispatcherClasses<FolderWatcher>;

}  // namespace

PyTypeObject* folder_dispatcher_type() { return FolderClasses::dispatcher_type(); }
PyTypeObject* folder_subscription_handle_type() { return FolderClasses::handle_type(); }

Ref new_folder_dispatcher(watch::DispatcherArgs args) { return FolderClasses::create(std::move(args)); }

bool is_folder_dispatcher(PyObject* obj) { return FolderClasses::is_dispatcher(obj); }

}  // namespace folder_watcher
