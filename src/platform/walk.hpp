// Recursive directory walker.
//
// Walks below a directory with one open directory handle per level and
// metadata read relative to it (no repeated path resolution from the root),
// which is what keeps a polling pass over ten thousand folders cheap.
//
// Symbolic links to directories are followed only when asked. A directory
// that is one of its own ancestors (same device and inode on the current
// descent) is reported but never entered, so link cycles cannot make a walk
// endless; a tree reachable through two different links is walked twice,
// under both names, as a path-based snapshot expects.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace platform {

struct WalkEntry {
  const std::string& path;   // root + "/" + relative name
  const struct stat* info;   // null when the options skip metadata for it
  bool is_directory;         // after following a link when links are followed
  bool is_symlink;           // the entry itself is a symbolic link
};

struct WalkOptions {
  // Follow symbolic links: report the target's metadata and walk into
  // linked directories.
  bool follow_symlinks = false;
  // Read metadata of entries that are not directories. A folder-only walk
  // turns this off and pays one metadata call per directory only.
  bool stat_non_directories = true;
};

// Calls `visit` for every entry below `root` (not for `root` itself), parents
// before children. `visit` returns whether to descend into a directory
// entry; its answer for other entries is ignored. Entries whose metadata
// cannot be read are skipped, and so are directories that cannot be listed.
// `keep_going`, when given, is checked between entries to abandon a long walk.
// Returns false when `root` itself cannot be listed.
bool walk(const std::string& root, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit,
          const std::function<bool()>& keep_going = nullptr);

// "a" + "b" -> "a/b", "/" + "b" -> "/b".
std::string join_path(const std::string& dir, const char* name);

// True when `path` equals `root` or lies below it ("a/b" is under "a",
// "ab" is not).
bool path_is_under(const std::string& path, const std::string& root);

// Removes trailing slashes ("a/b/" -> "a/b"), keeping "/" itself.
std::string trim_trailing_slashes(std::string path);

// A path the kernel can take: not empty and free of NUL bytes (a NUL would
// silently cut the path short at the system call).
bool usable_path(const std::string& path);

}  // namespace platform
