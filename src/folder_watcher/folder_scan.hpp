// The folder watcher's polling snapshot: every folder below a root, with its
// modification time. Pure C++, no Python.
//
// It is the general walker's job narrowed to folders, plus one saving that
// only a folder-only walk can make: a folder whose link count is 2 holds no
// subfolder (each subfolder's ".." links to it), so it is recorded without
// being opened and listed. Most folders of a large tree are such leaves, and
// listing them is most of a pass. The count is trusted only on file systems
// known to keep it exact; elsewhere (and across mount points) every folder
// is listed.
#pragma once

#include <functional>
#include <string>

#include "../watch/dispatcher.hpp"

namespace folder_watcher {

// Adds `root` itself (when it is a folder; a link to one counts, it is the
// user's own path) and every folder below it, never through links, to
// `snapshot`. A folder that is its own ancestor (a bind mount loop) is
// recorded but not entered. `keep_going` is checked between entries.
void scan_folders(const std::string& root, watch::Snapshot& snapshot,
                  const std::function<bool()>& keep_going);

}  // namespace folder_watcher
