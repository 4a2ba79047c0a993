// The tree picture on a real tree: live updates, renames of whole
// directories, resync differences, and what it costs per entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/tree_picture.hpp"

namespace fs = std::filesystem;
using platform::TreePicture;
using Diff = TreePicture::Diff;

struct Seen {
  std::vector<std::pair<Diff, std::string>> diffs;
  TreePicture::Report report() {
    return [this](Diff d, const std::string& path, const struct stat*, bool) { diffs.emplace_back(d, path); };
  }
  std::set<std::string> of(Diff kind) const {
    std::set<std::string> out;
    for (auto& [d, p] : diffs) {
      if (d == kind) out.insert(p);
    }
    return out;
  }
};

static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

static struct stat lstat_of(const std::string& path) {
  struct stat st{};
  CHECK(lstat(path.c_str(), &st) == 0);
  return st;
}

static void live_updates_and_resync() {
  native_test::TempDir tmp;
  fs::create_directories(tmp / "a/b");
  write(tmp / "a/b/f", "1");
  write(tmp / "a/keep", "1");
  write(tmp / "a/grow", "1");
  TreePicture picture(false);
  picture.add_root(tmp.str());
  CHECK(picture.entries() == 6);  // root, a, a/b, a/b/f, a/keep, a/grow
  CHECK(picture.known(tmp / "a/b/f"));

  // A directory renamed: everything below it follows.
  fs::rename(tmp / "a/b", tmp / "a/c");
  CHECK(picture.rename(tmp / "a/b", tmp / "a/c"));
  CHECK(picture.known(tmp / "a/c/f") && !picture.known(tmp / "a/b/f"));
  write(tmp / "a/c/g", "2");
  CHECK(picture.upsert(tmp / "a/c/g", lstat_of(tmp / "a/c/g")) == TreePicture::Known::no);
  CHECK(picture.upsert(tmp / "a/c/g", lstat_of(tmp / "a/c/g")) == TreePicture::Known::same);

  // Changes nobody reported: found by a resync, once.
  write(tmp / "a/grow", "longer");
  fs::remove(tmp / "a/keep");
  fs::create_directories(tmp / "new/deeper");
  write(tmp / "new/deeper/x", "x");
  fs::remove_all(tmp / "a/c");
  Seen seen;
  picture.resync(seen.report());
  CHECK((seen.of(Diff::appeared) == std::set<std::string>{tmp / "new", tmp / "new/deeper", tmp / "new/deeper/x"}));
  CHECK((seen.of(Diff::changed) == std::set<std::string>{tmp / "a/grow"}));
  CHECK((seen.of(Diff::vanished) ==
         std::set<std::string>{tmp / "a/keep", tmp / "a/c", tmp / "a/c/f", tmp / "a/c/g"}));
  // Deepest first, as a recursive removal goes.
  auto& last = seen.diffs.back();
  CHECK(last.first == Diff::vanished && (last.second == tmp / "a/keep" || last.second == tmp / "a/c"));
  Seen again;
  picture.resync(again.report());
  CHECK(again.diffs.empty());
  CHECK(picture.erase(tmp / "new"));
  CHECK(!picture.known(tmp / "new/deeper/x"));
  CHECK(picture.entries() == 3);  // root, a, a/grow

  TreePicture folders(true);
  folders.add_root(tmp.str());
  CHECK(folders.entries() == 4);  // root, a, new, new/deeper: files are not pictured
}

static void cost_of_a_large_tree() {
  native_test::TempDir tmp;
  constexpr int kDirs = 100, kFiles = 1000;
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = tmp / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) {
      std::string p = dir + "/file" + std::to_string(f) + ".txt";
      int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
  }
  TreePicture picture(false);
  picture.add_root(tmp.str());
  size_t entries = picture.entries();
  CHECK(entries == size_t(kDirs) * (kFiles + 1) + 1);
  // A fifth of the files vanish and as many appear while nobody looks.
  for (int d = 0; d < kDirs; d += 5) fs::remove_all(tmp / ("dir" + std::to_string(d)));
  fs::create_directories(tmp / "fresh");
  for (int f = 0; f < kDirs * kFiles / 5; ++f) write(tmp / ("fresh/n" + std::to_string(f)), "");
  Seen seen;
  auto t0 = std::chrono::steady_clock::now();
  picture.resync(seen.report());
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  CHECK(seen.of(Diff::appeared).size() == size_t(kDirs * kFiles / 5 + 1));
  CHECK(seen.of(Diff::vanished).size() == size_t(kDirs / 5 * (kFiles + 1)));
  std::printf("tree picture: %zu entries, %.1f bytes per entry, resync of %zu entries in %.0f ms\n",
              picture.entries(), double(picture.memory_bytes()) / double(picture.entries()),
              picture.entries(), ms);
  CHECK(double(picture.memory_bytes()) / double(picture.entries()) <= 100.0);
}

// Live updates find parents through remembered directories: a directory
// removed (its node reused by the next entry), turned into a file or
// renamed must not leave an update landing under its old node.
static void remembered_directories_follow_changes() {
  native_test::TempDir tmp;
  TreePicture picture(false);
  picture.add_root(tmp.str());
  auto dir = [&](int i) { return tmp / ("d" + std::to_string(i)); };
  for (int i = 0; i < 6; ++i) {
    fs::create_directories(dir(i));
    CHECK(picture.upsert(dir(i), lstat_of(dir(i))) == TreePicture::Known::no);
    write(dir(i) + "/f", "1");
    CHECK(picture.upsert(dir(i) + "/f", lstat_of(dir(i) + "/f")) == TreePicture::Known::no);
  }
  // A file removed: its siblings and parent stay known.
  fs::remove(dir(0) + "/f");
  CHECK(picture.erase(dir(0) + "/f"));
  CHECK(!picture.known(dir(0) + "/f") && picture.known(dir(0)));
  write(dir(0) + "/g", "1");
  CHECK(picture.upsert(dir(0) + "/g", lstat_of(dir(0) + "/g")) == TreePicture::Known::no);
  CHECK(picture.known(dir(0) + "/g"));
  // A directory removed, its node reused by a new directory.
  fs::remove_all(dir(3));
  CHECK(picture.erase(dir(3)));
  fs::create_directories(tmp / "x");
  CHECK(picture.upsert(tmp / "x", lstat_of(tmp / "x")) == TreePicture::Known::no);
  write(tmp / "x/f", "1");
  CHECK(picture.upsert(tmp / "x/f", lstat_of(tmp / "x/f")) == TreePicture::Known::no);
  CHECK(!picture.known(dir(3) + "/f") && !picture.erase(dir(3) + "/f"));
  CHECK(picture.known(tmp / "x/f"));
  // A directory replaced by a file (its removal unseen): nothing is
  // recorded below it.
  CHECK(picture.erase(dir(4) + "/f"));
  fs::remove_all(dir(4));
  write(dir(4), "now a file");
  CHECK(picture.upsert(dir(4), lstat_of(dir(4))) == TreePicture::Known::changed);
  CHECK(picture.upsert(dir(4) + "/f", lstat_of(dir(0) + "/g")) == TreePicture::Known::no);
  CHECK(!picture.known(dir(4) + "/f"));
  // A directory renamed: its contents are found under the new name only.
  fs::rename(dir(1), tmp / "moved");
  CHECK(picture.rename(dir(1), tmp / "moved"));
  CHECK(picture.known(tmp / "moved/f") && !picture.known(dir(1) + "/f"));
  CHECK(picture.upsert(dir(1) + "/f", lstat_of(tmp / "moved/f")) == TreePicture::Known::no);
  CHECK(!picture.known(dir(1) + "/f"));
  CHECK(picture.entries() == 1 + 6 + 5);  // root, 6 entries at the top, 5 files below them
}

int main() {
  live_updates_and_resync();
  remembered_directories_follow_changes();
  cost_of_a_large_tree();
  return native_test::finish("test_tree_picture");
}
