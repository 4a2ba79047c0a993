/*
 * Walks a folder tree depth first and records every subfolder's modification time in the snapshot.
 * scan_folders opens and records the root, then hands the descriptor to FolderScan::list, which
 * recurses. Every lookup uses openat and fstatat relative to the open parent. An ancestor stack of
 * device and inode pairs stops re-entry into a folder already on the current path. A false result
 * from keep_going abandons the entire walk, not just the current level.
 */
#include "folder_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "../platform/walk.hpp"

namespace folder_watcher {
namespace {

// File systems whose folder link count is 2 + the number of subfolders.
// Others (btrfs reports 1, network and FUSE file systems report whatever
// their server says) are always listed.
bool link_count_is_exact(int fd) {
  struct statfs fs;
  // If fstatfs fails, the count is treated as inexact, so the folder is listed.
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x01021994UL:  // tmpfs
    case 0x58465342UL:  // xfs
      return true;
    default:
      return false;
  }
}

watch::SnapshotEntry entry_of(const struct stat& st) {
  watch::SnapshotEntry entry;
  // Only the mtime and the folder flag are filled; other fields keep their defaults.
  entry.mtime_sec = st.st_mtim.tv_sec;
  entry.mtime_nsec = st.st_mtim.tv_nsec;
  entry.is_directory = true;
  return entry;
}

struct FolderScan {
  watch::Snapshot& snapshot;
  // Held by reference: the scan must not outlive the caller's snapshot or callback.
  const std::function<bool()>& keep_going;
  struct Id {
    dev_t dev;
    ino_t ino;
  };
  std::vector<Id> ancestors;
  bool abandoned = false;

  bool is_ancestor(const struct stat& st) const {
    for (const Id& a : ancestors) {
      if (a.dev == st.st_dev && a.ino == st.st_ino) return true;
    }
    return false;
  }

  // Lists the open folder `fd` (taken over), whose own metadata is `self`.
  void list(int fd, const std::string& path, const struct stat& self) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
      close(fd);
      return;
    }
    const bool exact_links = link_count_is_exact(fd);
    ancestors.push_back(Id{self.st_dev, self.st_ino});
    std::string child;
    while (!abandoned) {
      struct dirent* ent = readdir(dir);
      if (!ent) break;
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      // DT_UNKNOWN falls through to fstatat, since some file systems leave d_type unfilled.
      if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) continue;  // files, links
      if (keep_going && !keep_going()) {
        abandoned = true;
        break;
      }
      struct stat st;
      // With AT_SYMLINK_NOFOLLOW, a link to a folder fails S_ISDIR and is skipped. An entry that
      // vanished after readdir is skipped too.
      if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      child = platform::join_path(path, name);
      snapshot.insert_or_assign(child, entry_of(st));
      // On ext4, a child with nlink 2 is recorded without being opened. A child with nlink 3 has
      // one subfolder and is listed.
      if (exact_links && st.st_dev == self.st_dev && st.st_nlink == 2) continue;  // a leaf
      if (is_ancestor(st)) continue;
      // O_NOFOLLOW refuses the entry if it has become a link since fstatat.
      int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      std::string sub_path = child;  // `child` is reused by the deeper level
      list(sub, sub_path, st);
    }
    // Runs after an abandoned loop too, so the stack and the handle are released.
    ancestors.pop_back();
    closedir(dir);
  }
};

}  // namespace

void scan_folders(const std::string& root, watch::Snapshot& snapshot,
                  const std::function<bool()>& keep_going) {
  if (!platform::usable_path(root)) return;
  std::string top = platform::trim_trailing_slashes(root);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  // The root is stored under its trimmed path, so children join to it as "root/name" without a
  // doubled slash.
  snapshot.insert_or_assign(top, entry_of(st));
  FolderScan scan{snapshot, keep_going, {}, false};
  scan.list(fd, top, st);
}

}  // namespace folder_watcher
