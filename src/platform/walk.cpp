/*
 * Walks a directory tree depth first, one recursive walk_dir call per level, each owning an open
 * directory descriptor and reading child metadata relative to it. walk opens the root, seeds the
 * ancestor list with its device and inode, and hands the descriptor to a Walker. The ancestors
 * vector mirrors the current descent: pushed before each recursion and popped after, so a
 * directory already on it is reported but not entered.
 */
#include "walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Device plus inode names a directory whatever path reached it, which is what cycle detection
// needs.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId& o) const { return dev == o.dev && ino == o.ino; }
};

struct Walker {
  const WalkOptions& options;
  const std::function<bool(const WalkEntry&)>& visit;
  const std::function<bool()>& keep_going;
  std::vector<DirId> ancestors;
  bool abandoned = false;

  bool on_ancestor_chain(const struct stat& st) const {
    DirId id{st.st_dev, st.st_ino};
    for (const DirId& a : ancestors) {
      if (a == id) return true;
    }
    return false;
  }

  // Takes ownership of `fd`, an open directory.
  void walk_dir(int fd, const std::string& dir_path) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
      close(fd);
      return;
    }
    std::string child;
    while (!abandoned) {
      errno = 0;
      struct dirent* ent = readdir(dir);
      if (!ent) break;  // end, or an unreadable rest: both end this level
      const char* name = ent->d_name;
      // Skips "." and ".." so a level never re-enters itself or its parent.
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (keep_going && !keep_going()) {
        abandoned = true;
        break;
      }
      child = join_path(dir_path, name);
      unsigned char type = ent->d_type;
      bool is_link = type == DT_LNK;
      // DT_UNKNOWN means the file system left the type blank, so only a stat can tell whether the
      // entry is a directory.
      bool maybe_dir = type == DT_DIR || type == DT_UNKNOWN || (is_link && options.follow_symlinks);
      struct stat st;
      bool have_stat = false;
      if (maybe_dir || options.stat_non_directories) {
        int flags = options.follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW;
        if (fstatat(dirfd(dir), name, &st, flags) != 0) continue;  // vanished or unreadable
        have_stat = true;
        // When following links, st describes the target, so a second no-follow stat is needed to
        // tell whether the entry itself is a link.
        if (type == DT_UNKNOWN) {
          if (!options.follow_symlinks) is_link = S_ISLNK(st.st_mode);
          else {
            struct stat lst;
            is_link = fstatat(dirfd(dir), name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
          }
        }
      }
      // An entry left unstat'ed counts as a non-directory, so the later ancestor check never reads
      // an unset st.
      bool is_dir = have_stat ? S_ISDIR(st.st_mode) : false;
      WalkEntry entry{child, have_stat ? &st : nullptr, is_dir, is_link};
      bool descend = visit(entry);
      // The cycle check comes after visit, so a directory that is its own ancestor is still
      // reported, just not entered.
      if (!is_dir || !descend || on_ancestor_chain(st)) continue;
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.follow_symlinks ? 0 : O_NOFOLLOW);
      int sub = openat(dirfd(dir), name, flags);
      if (sub < 0) continue;
      ancestors.push_back(DirId{st.st_dev, st.st_ino});
      std::string sub_path = child;  // `child` is reused by the deeper level
      walk_dir(sub, sub_path);
      ancestors.pop_back();
    }
    closedir(dir);
  }
};

}  // namespace

bool walk(const std::string& root, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit,
          const std::function<bool()>& keep_going) {
  if (!usable_path(root)) return false;
  // The root is the user's own path: it is resolved even when it is a link.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  Walker walker{options, visit, keep_going, {}, false};
  walker.ancestors.push_back(DirId{st.st_dev, st.st_ino});
  // Trimming keeps reported paths tidy: "a//" with "b" would otherwise join as "a//b".
  walker.walk_dir(fd, trim_trailing_slashes(root));
  // True even when the walk was abandoned or some levels could not be listed.
  return true;
}

std::string join_path(const std::string& dir, const char* name) {
  std::string out;
  size_t name_len = std::strlen(name);
  out.reserve(dir.size() + 1 + name_len);
  out = dir;
  // An empty dir gives "/b".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name, name_len);
  return out;
}

bool path_is_under(const std::string& path, const std::string& root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) return true;
  // Root "/" with "/x" matches through the trailing slash; root "a" with "ab" fails because
  // path[1] is 'b'.
  return root.empty() || root.back() == '/' || path[root.size()] == '/';
}

std::string trim_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool usable_path(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

}  // namespace platform
