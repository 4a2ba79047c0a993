// What a dispatcher believes its watched trees hold, kept so that a kernel
// queue overflow (events lost) can be answered by comparing a fresh scan
// against it.
//
// Memory is the concern: a tree of a million entries must not cost a
// hundred megabytes. An entry is a fixed 24-byte node (parent id, name in
// a shared arena, a 64-bit fingerprint of modification time and size,
// flags) plus its bare name and one 4-byte slot of an open-addressing index
// keyed by (parent, name); full paths are never stored. A renamed directory
// is one node relinked, whatever it holds.
//
// Roots are the watched paths. Entries are found by walking a path's
// components from the root that covers it. Freed nodes are reused; names
// of freed nodes are reclaimed when they outweigh the live ones.
//
// All methods are thread-safe (one mutex); `resync` holds it for the whole
// scan, and calls `report` with it held: `report` must not call back.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

class TreePicture {
 public:
  // `directories_only`: files are neither recorded nor compared.
  explicit TreePicture(bool directories_only) : directories_only_(directories_only) {}

  enum class Known : uint8_t { no, same, changed };
  enum class Diff : uint8_t { appeared, changed, vanished };
  // `info` is null for `vanished`; `is_directory` is what was recorded.
  using Report = std::function<void(Diff, const std::string& path, const struct stat* info,
                                    bool is_directory)>;

  // Records `root` and everything below it (a root may be added more than
  // once; each add needs its remove). Paths under an existing root share it.
  void add_root(const std::string& root);
  void remove_root(const std::string& root);
  void clear();

  // Live updates. `upsert` records `path` as it is now (its parent must be
  // known) and says what was known before; `erase` forgets `path` and
  // everything below it and says whether it was known; `rename` moves a
  // known entry, with everything below it, to `to` (replacing what `to`
  // held) and says whether `from` was known.
  Known upsert(const std::string& path, const struct stat& info);
  bool erase(const std::string& path);
  bool rename(const std::string& from, const std::string& to);
  bool known(const std::string& path) const;

  // Scans every root and reports how the trees differ from the picture:
  // appeared and changed entries in scan order, then vanished ones. The
  // picture then matches the scan. `keep_going` abandons a long scan.
  void resync(const Report& report, const std::function<bool()>& keep_going = nullptr);

  size_t entries() const;       // live entries, roots included
  size_t memory_bytes() const;  // heap held by the picture

 private:
  static constexpr uint32_t kNone = 0xffffffffu;
  static constexpr uint32_t kTomb = 0xfffffffeu;
  static constexpr uint8_t kLive = 1, kDirectory = 2, kRoot = 4;

  struct Node {
    uint64_t fingerprint;  // files: modification time and size; directories: 0
    uint32_t parent;       // kNone for roots
    uint32_t name_offset;  // into names_; roots hold their whole path
    uint32_t children;     // live nodes whose parent this is
    uint16_t name_length;
    uint8_t flags;
    uint8_t mark;  // scan generation that last saw it
  };
  static_assert(sizeof(Node) == 24, "a node is three words");

  uint64_t fingerprint_of(const struct stat& info) const;
  std::string_view name_of(const Node& n) const {
    return std::string_view(names_).substr(n.name_offset, n.name_length);
  }
  uint64_t slot_hash(uint32_t parent, std::string_view name) const;
  uint32_t find_child(uint32_t parent, std::string_view name) const;
  void index_insert(uint32_t id);
  void index_remove(uint32_t id);
  void grow_index(size_t needed);
  uint32_t new_node(uint32_t parent, std::string_view name, uint8_t flags, uint64_t fingerprint);
  uint32_t find_locked(const std::string& path) const;
  // The parent node of `path` and its last component; kNone when unknown.
  uint32_t parent_of(const std::string& path, std::string_view& name) const;
  size_t depth_of(uint32_t id) const;
  std::string path_of(uint32_t id) const;
  // Frees `id` and everything below it.
  void kill(uint32_t id);
  void compact_names();
  void scan_root(uint32_t root, const std::string& root_path, const Report* report,
                 const std::function<bool()>& keep_going);

  const bool directories_only_;
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
  std::string names_;
  std::vector<uint32_t> slots_;  // open addressing, power-of-two size
  size_t used_slots_ = 0;        // live ids and tombstones
  std::vector<uint32_t> free_;   // freed nodes to reuse
  size_t live_ = 0;
  size_t dead_name_bytes_ = 0;
  uint8_t generation_ = 0;
  struct Root {
    uint32_t id;
    int count;
  };
  std::map<std::string, Root> roots_;
  // Directory path -> its node, for the parent lookups of live updates: an
  // extracted archive spreads its entries over many directories, so one
  // remembered directory would miss and walk from the root each time. Holds
  // directory nodes only; forgotten whenever such an id may change meaning
  // (a directory killed or no longer one, a rename, roots added or removed).
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  static constexpr size_t kMaxKnownDirs = 4096;
  mutable std::unordered_map<std::string, uint32_t, PathHash, std::equal_to<>> dir_ids_;
  // The node of `path` (a known entry below a root, or a root); kNone when unknown.
  uint32_t lookup_locked(const std::string& path) const;
};

}  // namespace platform
