/*
 * Keeps an in-memory picture of the file trees under a set of roots, so that a stat result or a
 * full rescan can be compared with what was seen before. Nodes live in one vector under 32-bit ids
 * that a free list reuses; each names its parent by id and keeps its name as a slice of one shared
 * string, and an open-addressing table keyed by (parent, name) finds children. add_root scans a
 * new root without reporting, upsert, erase and rename apply single changes, and resync rescans
 * every root and reports what appeared, changed or vanished, using a per-node generation mark to
 * find what the scan did not see. Every public method takes mutex_; the helpers and the cache of
 * directory ids in dir_ids_ expect it held.
 */
#include "tree_picture.hpp"

#include <algorithm>
#include <cstring>

#include "walk.hpp"

namespace platform {

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

// Directories always get 0, so only files are compared by modification time (nanoseconds) and
// size; a change to either changes the value.
uint64_t TreePicture::fingerprint_of(const struct stat& info) const {
  if (S_ISDIR(info.st_mode)) return 0;
  uint64_t t = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
               static_cast<uint64_t>(info.st_mtim.tv_nsec);
  return mix(t) ^ mix(static_cast<uint64_t>(info.st_size) + 0x9e3779b97f4a7c15ull) ^ 1;
}

// Hashes the name bytes one at a time, then folds in the parent id, so equal names under different
// directories land in different slots.
uint64_t TreePicture::slot_hash(uint32_t parent, std::string_view name) const {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return mix(h ^ parent);
}

// Linear probing over a power-of-two table: tombstones are stepped over, and the first empty slot
// ends the search, so no probe chain may be cut by an empty slot while its entries remain.
uint32_t TreePicture::find_child(uint32_t parent, std::string_view name) const {
  if (slots_.empty()) return kNone;
  size_t mask = slots_.size() - 1;
  for (size_t i = slot_hash(parent, name) & mask;; i = (i + 1) & mask) {
    uint32_t s = slots_[i];
    if (s == kNone) return kNone;
    if (s != kTomb && nodes_[s].parent == parent && name_of(nodes_[s]) == name) return s;
  }
}

// needed counts tombstones too, since used_slots_ only rises when an empty slot is filled. With 16
// slots, 11 needed passes (110 <= 112) and 12 forces a rebuild. The rebuild sizes from live
// entries and drops every tombstone; for live_ 100 it gives 512 slots, the first size with want *
// 7 >= 2020.
void TreePicture::grow_index(size_t needed) {
  if (needed * 10 <= slots_.size() * 7) return;
  size_t want = 16;
  while (want * 7 < (live_ + 1) * 20) want <<= 1;  // rebuilt at most half full
  std::vector<uint32_t> old;
  old.swap(slots_);
  slots_.assign(want, kNone);
  used_slots_ = 0;
  for (uint32_t s : old) {
    if (s == kNone || s == kTomb) continue;
    size_t mask = slots_.size() - 1;
    size_t i = slot_hash(nodes_[s].parent, name_of(nodes_[s])) & mask;
    while (slots_[i] != kNone) i = (i + 1) & mask;
    slots_[i] = s;
    ++used_slots_;
  }
}

// Callers check find_child first, as this does not look for an existing entry. The first tombstone
// or empty slot on the probe path is taken.
void TreePicture::index_insert(uint32_t id) {
  grow_index(used_slots_ + 1);
  size_t mask = slots_.size() - 1;
  size_t i = slot_hash(nodes_[id].parent, name_of(nodes_[id])) & mask;
  while (slots_[i] != kNone && slots_[i] != kTomb) i = (i + 1) & mask;
  if (slots_[i] == kNone) ++used_slots_;
  slots_[i] = id;
}

// A tombstone rather than an empty slot, so entries placed further along the same probe chain stay
// reachable.
void TreePicture::index_remove(uint32_t id) {
  size_t mask = slots_.size() - 1;
  for (size_t i = slot_hash(nodes_[id].parent, name_of(nodes_[id])) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == kNone) return;
    if (slots_[i] == id) {
      slots_[i] = kTomb;
      return;
    }
  }
}

// Names are only ever appended; a reused id leaves its old bytes as dead space for compact_names.
// Roots have no parent, are not in the index and are reached through roots_. The node is marked
// with the current generation so a resync that creates it counts it as seen.
uint32_t TreePicture::new_node(uint32_t parent, std::string_view name, uint8_t flags,
                               uint64_t fingerprint) {
  uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& n = nodes_[id];
  n.fingerprint = fingerprint;
  n.parent = parent;
  n.name_offset = static_cast<uint32_t>(names_.size());
  n.name_length = static_cast<uint16_t>(name.size());
  n.children = 0;
  n.flags = flags | kLive;
  n.mark = generation_;
  names_.append(name);
  ++live_;
  if (parent != kNone) {
    ++nodes_[parent].children;
    index_insert(id);
  }
  return id;
}

size_t TreePicture::depth_of(uint32_t id) const {
  size_t d = 0;
  for (; nodes_[id].parent != kNone; id = nodes_[id].parent) ++d;
  return d;
}

// A root's name is its whole path, so the chain is joined with slashes except directly after a
// root of "/", which would otherwise give "//a".
std::string TreePicture::path_of(uint32_t id) const {
  std::vector<uint32_t> chain;
  for (uint32_t at = id; at != kNone; at = nodes_[at].parent) chain.push_back(at);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin() && !(path.size() == 1 && path[0] == '/')) path += '/';
    path += name_of(nodes_[*it]);
  }
  return path;
}

// Cached directory ids may point at this id once the free list hands it out again, so the cache is
// dropped.
void TreePicture::kill(uint32_t id) {
  // A file's id is never remembered as a directory's.
  if ((nodes_[id].flags & kDirectory) || nodes_[id].children > 0) dir_ids_.clear();
  if (nodes_[id].children > 0) {
    // Rare (a directory that left with its contents): one sweep finds
    // everything below it; descendants go before their parents.
    std::vector<std::pair<size_t, uint32_t>> below;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
      if (!(nodes_[i].flags & kLive) || i == id) continue;
      size_t depth = 0;
      for (uint32_t at = nodes_[i].parent; at != kNone; at = nodes_[at].parent) {
        ++depth;
        if (at == id) {
          below.emplace_back(depth, i);
          break;
        }
      }
    }
    // Deepest first, so by the time each descendant is killed its own children are gone and the
    // recursive call does not sweep again.
    std::sort(below.begin(), below.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (auto& [depth, i] : below) kill(i);
  }
  Node& n = nodes_[id];
  if (n.parent != kNone) {
    index_remove(id);
    --nodes_[n.parent].children;
  }
  n.flags = 0;
  dead_name_bytes_ += n.name_length;
  --live_;
  free_.push_back(id);
}

// Rewrites the buffer only when dead bytes reach both 64 KiB and half of it, so small churn never
// pays for a copy.
void TreePicture::compact_names() {
  if (dead_name_bytes_ < 65536 || dead_name_bytes_ < names_.size() / 2) return;
  std::string fresh;
  fresh.reserve(names_.size() - dead_name_bytes_);
  for (Node& n : nodes_) {
    if (!(n.flags & kLive)) continue;
    uint32_t offset = static_cast<uint32_t>(fresh.size());
    fresh.append(name_of(n));
    n.name_offset = offset;
  }
  names_.swap(fresh);
  names_.shrink_to_fit();
  dead_name_bytes_ = 0;
}

// Walks the path one component at a time from the first root that contains it, returning kNone as
// soon as a component is missing; a counted-only root has id kNone and so finds nothing.
uint32_t TreePicture::find_locked(const std::string& path) const {
  for (auto& [root, r] : roots_) {
    if (!path_is_under(path, root)) continue;
    uint32_t at = r.id;
    size_t pos = root.size();
    while (at != kNone && pos < path.size()) {
      if (path[pos] == '/') ++pos;
      size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      if (end == pos) break;  // a doubled slash
      at = find_child(at, std::string_view(path).substr(pos, end - pos));
      pos = end;
    }
    return at;
  }
  return kNone;
}

// Tries the parent through the directory cache first; a path with no pictured parent directory,
// such as a root, takes the full walk.
uint32_t TreePicture::lookup_locked(const std::string& path) const {
  std::string_view name;
  uint32_t parent = parent_of(path, name);
  return parent != kNone ? find_child(parent, name) : find_locked(path);
}

// Splits at the last slash ("/x" has parent "/"); a path with no slash or a trailing slash has no
// parent here. name points into path, so path must outlive it. Only directory ids are cached, and
// a full cache is emptied rather than trimmed.
uint32_t TreePicture::parent_of(const std::string& path, std::string_view& name) const {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return kNone;
  name = std::string_view(path).substr(slash + 1);
  std::string_view dir = std::string_view(path).substr(0, slash == 0 ? 1 : slash);
  uint32_t parent;
  auto known = dir_ids_.find(dir);
  if (known != dir_ids_.end()) {
    parent = known->second;
  } else {
    parent = find_locked(std::string(dir));
    if (parent != kNone && (nodes_[parent].flags & kDirectory)) {
      if (dir_ids_.size() >= kMaxKnownDirs) dir_ids_.clear();
      dir_ids_.emplace(dir, parent);
    }
  }
  if (parent == kNone || !(nodes_[parent].flags & kDirectory)) return kNone;
  return parent;
}

void TreePicture::scan_root(uint32_t root, const std::string& root_path, const Report* report,
                            const std::function<bool()>& keep_going) {
  nodes_[root].mark = generation_;
  WalkOptions options;
  options.follow_symlinks = false;
  options.stat_non_directories = !directories_only_;
  std::string parent_path = root_path;
  uint32_t parent = root;
  walk(
      root_path, options,
      [&](const WalkEntry& e) {
        if (directories_only_ && !e.is_directory) return false;
        size_t slash = e.path.rfind('/');
        std::string_view dir = std::string_view(e.path).substr(0, slash == 0 ? 1 : slash);
        if (dir != parent_path) {
          parent_path.assign(dir);
          parent = find_locked(parent_path);
        }
        if (parent == kNone) return false;
        std::string_view name = std::string_view(e.path).substr(slash + 1);
        // A symlink to a directory is pictured as a file and, with follow_symlinks off, never
        // entered.
        bool is_dir = e.is_directory && !e.is_symlink;
        uint64_t fp = e.info ? fingerprint_of(*e.info) : 0;
        if (is_dir) fp = 0;
        uint32_t id = find_child(parent, name);
        if (id == kNone) {
          new_node(parent, name, is_dir ? kDirectory : 0, fp);
          if (report) (*report)(Diff::appeared, e.path, e.info, is_dir);
        } else {
          Node& n = nodes_[id];
          n.mark = generation_;
          bool was_dir = (n.flags & kDirectory) != 0;
          if (was_dir != is_dir || n.fingerprint != fp) {
            n.fingerprint = fp;
            n.flags = static_cast<uint8_t>((n.flags & ~kDirectory) | (is_dir ? kDirectory : 0));
            // A file that became a directory updates its node without a report; a directory that
            // became a file, or a file with a new fingerprint, is reported as changed.
            if (report && !is_dir) (*report)(Diff::changed, e.path, e.info, is_dir);
          }
        }
        return is_dir;
      },
      keep_going);
}

void TreePicture::add_root(const std::string& given) {
  std::string root = trim_trailing_slashes(given);
  struct stat st;
  // The stat happens before the lock; a path that cannot be used or stat'ed is ignored and not
  // counted.
  if (!usable_path(root) || stat(root.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ids_.clear();
  auto it = roots_.find(root);
  if (it != roots_.end()) {
    ++it->second.count;
    return;
  }
  // A root nested in a pictured one is only counted with id kNone; its entries already live under
  // the outer root.
  for (auto& [other, r] : roots_) {
    if (path_is_under(root, other)) {
      // Already pictured below another root: only counted.
      roots_.emplace(root, Root{kNone, 1});
      return;
    }
  }
  bool is_dir = S_ISDIR(st.st_mode);
  uint32_t id = new_node(kNone, root, static_cast<uint8_t>(kRoot | (is_dir ? kDirectory : 0)),
                         fingerprint_of(st));
  roots_.emplace(root, Root{id, 1});
  if (is_dir) scan_root(id, root, nullptr, nullptr);
}

void TreePicture::remove_root(const std::string& given) {
  std::string root = trim_trailing_slashes(given);
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ids_.clear();
  auto it = roots_.find(root);
  // Each add_root needs a remove_root; the nodes go only when the count reaches zero.
  if (it == roots_.end() || --it->second.count > 0) return;
  uint32_t id = it->second.id;
  roots_.erase(it);
  if (id != kNone) kill(id);
  compact_names();
}

void TreePicture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ids_.clear();
  nodes_.clear();
  nodes_.shrink_to_fit();
  names_.clear();
  names_.shrink_to_fit();
  slots_.clear();
  slots_.shrink_to_fit();
  free_.clear();
  free_.shrink_to_fit();
  used_slots_ = live_ = dead_name_bytes_ = 0;
  roots_.clear();
}

// Returns Known::no for a path not pictured before, adding it when its parent directory is
// pictured, and for any file when only directories are kept.
TreePicture::Known TreePicture::upsert(const std::string& path, const struct stat& info) {
  bool is_dir = S_ISDIR(info.st_mode);
  if (directories_only_ && !is_dir) return Known::no;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string_view name;
  uint32_t parent = parent_of(path, name);
  if (parent == kNone) {
    uint32_t root = find_locked(path);
    if (root == kNone) return Known::no;
    uint64_t fp = fingerprint_of(info);
    bool same = nodes_[root].fingerprint == fp;
    nodes_[root].fingerprint = fp;
    return same ? Known::same : Known::changed;
  }
  uint64_t fp = fingerprint_of(info);
  uint32_t id = find_child(parent, name);
  if (id == kNone) {
    new_node(parent, name, is_dir ? kDirectory : 0, fp);
    return Known::no;
  }
  Node& n = nodes_[id];
  bool same = n.fingerprint == fp && ((n.flags & kDirectory) != 0) == is_dir;
  // Cached ids for paths below the former directory must not be used as parents any more.
  if ((n.flags & kDirectory) && !is_dir) dir_ids_.clear();
  n.fingerprint = fp;
  n.flags = static_cast<uint8_t>((n.flags & ~kDirectory) | (is_dir ? kDirectory : 0));
  return same ? Known::same : Known::changed;
}

bool TreePicture::erase(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t id = lookup_locked(path);
  // Roots leave only through remove_root.
  if (id == kNone || (nodes_[id].flags & kRoot)) return false;
  kill(id);
  compact_names();
  return true;
}

bool TreePicture::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ids_.clear();
  uint32_t id = find_locked(from);
  if (id == kNone || (nodes_[id].flags & kRoot)) return false;
  std::string_view name;
  uint32_t parent = parent_of(to, name);
  if (parent == kNone) {
    // Also used when the target directory is not pictured or is not a directory.
    kill(id);  // moved somewhere the picture does not cover
    return true;
  }
  uint32_t replaced = find_child(parent, name);
  if (replaced == id) return true;
  if (replaced != kNone) kill(replaced);
  // Refuses to move a node under itself or its own descendants.
  for (uint32_t at = parent; at != kNone; at = nodes_[at].parent) {
    if (at == id) return true;  // the kernel refuses such a move; keep the picture whole
  }
  // Children refer to the node by id, so re-keying this one node moves its whole subtree; their
  // (parent, name) keys stay valid.
  index_remove(id);
  Node& n = nodes_[id];
  --nodes_[n.parent].children;
  dead_name_bytes_ += n.name_length;
  n.parent = parent;
  n.name_offset = static_cast<uint32_t>(names_.size());
  n.name_length = static_cast<uint16_t>(name.size());
  names_.append(name);
  ++nodes_[parent].children;
  index_insert(id);
  compact_names();
  return true;
}

bool TreePicture::known(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookup_locked(path) != kNone;
}

void TreePicture::resync(const Report& report, const std::function<bool()>& keep_going) {
  std::lock_guard<std::mutex> lock(mutex_);
  dir_ids_.clear();  // the scan may turn directories into files
  // On wrap-around every mark is reset, so a mark left from an older generation cannot equal the
  // new one.
  if (++generation_ == 0) {
    for (Node& n : nodes_) n.mark = 0;
    generation_ = 1;
  }
  for (auto& [root, r] : roots_) {
    if (r.id == kNone) continue;
    struct stat st;
    if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (nodes_[r.id].flags & kDirectory)) {
      scan_root(r.id, root, &report, keep_going);
    } else {
      // A root that is gone or no longer a directory is still marked, so it never vanishes here;
      // only its contents can.
      nodes_[r.id].mark = generation_;
    }
  }
  // A stopped scan left nodes unmarked that still exist, so nothing is treated as vanished.
  if (keep_going && !keep_going()) return;
  // Vanished: deepest first, as a recursive removal reports them.
  std::vector<std::pair<size_t, uint32_t>> gone;
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if ((n.flags & kLive) && n.mark != generation_) gone.emplace_back(depth_of(i), i);
  }
  // Stable, so entries at one depth keep id order; all are reported before any is killed, so
  // path_of still sees intact parents.
  std::stable_sort(gone.begin(), gone.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (auto& [depth, id] : gone) report(Diff::vanished, path_of(id), nullptr, nodes_[id].flags & kDirectory);
  for (auto& [depth, id] : gone) kill(id);
  compact_names();
}

size_t TreePicture::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

// Counts reserved capacity of the node, name, index and free-list storage; roots_ and dir_ids_ are
// not included.
size_t TreePicture::memory_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.capacity() * sizeof(Node) + names_.capacity() + slots_.capacity() * sizeof(uint32_t) +
         free_.capacity() * sizeof(uint32_t);
}

}  // namespace platform
