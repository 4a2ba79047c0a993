// The directory walker: complete, bounded on link cycles, and honest about
// links and metadata depending on its options.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "check.hpp"
#include "platform/walk.hpp"

namespace fs = std::filesystem;

static std::map<std::string, bool> collect(const std::string& root, platform::WalkOptions options,
                                           bool* all_have_info = nullptr) {
  std::map<std::string, bool> seen;
  if (all_have_info) *all_have_info = true;
  bool ok = platform::walk(root, options, [&](const platform::WalkEntry& e) {
    CHECK(seen.count(e.path) == 0);  // no path twice
    seen[e.path] = e.is_directory;
    if (all_have_info && !e.info) *all_have_info = false;
    return true;
  });
  CHECK(ok);
  return seen;
}

int main() {
  native_test::TempDir tmp;
  const std::string root = tmp.str();
  fs::create_directories(tmp / "a/b/c");
  fs::create_directories(tmp / "other/deep");
  std::ofstream(tmp / "a/f1") << "x";
  std::ofstream(tmp / "a/b/c/f2") << "yy";
  std::ofstream(tmp / "other/deep/f3") << "z";
  fs::create_directory_symlink("..", tmp / "a/b/up");         // cycle back to a
  fs::create_directory_symlink(tmp / "other", tmp / "a/lnk");  // a second name for other

  {  // not following links: links are plain entries, nothing below them
    auto seen = collect(root, {false, true});
    CHECK(seen.count(tmp / "a/b/c/f2") == 1);
    CHECK(seen.count(tmp / "a/b/up") == 1 && !seen[tmp / "a/b/up"]);
    CHECK(seen.count(tmp / "a/lnk/deep") == 0);
    CHECK(seen.size() == 10);
  }
  {  // following links: the linked tree appears under its second name, the
     // cycle is reported once and never entered
    bool info = false;
    auto seen = collect(root, {true, true}, &info);
    CHECK(info);
    CHECK(seen.count(tmp / "a/lnk/deep/f3") == 1);
    CHECK(seen.count(tmp / "a/b/up") == 1 && seen[tmp / "a/b/up"]);
    CHECK(seen.count(tmp / "a/b/up/b") == 0);
    CHECK(seen.size() == 12);
  }
  {  // a folder-only walk reads no metadata for files
    bool info = true;
    auto seen = collect(root, {false, false}, &info);
    CHECK(!info);
    CHECK(seen[tmp / "a/b/c"]);
    CHECK(!seen[tmp / "a/f1"]);
  }
  {  // a link cycle through the root itself
    fs::create_directory_symlink(root, tmp / "other/root_again");
    auto seen = collect(root, {true, true});
    CHECK(seen.count(tmp / "other/root_again") == 1);
    CHECK(seen.count(tmp / "other/root_again/a") == 0);
  }
  // A root that is missing, a file, or holds a NUL cannot be listed.
  auto ignore = [](const platform::WalkEntry&) { return true; };
  CHECK(!platform::walk(tmp / "missing", {}, ignore));
  CHECK(!platform::walk(tmp / "a/f1", {}, ignore));
  CHECK(!platform::walk(root + std::string("\0x", 2), {}, ignore));
  // An abandoned walk stops early.
  int visited = 0;
  platform::walk(root, {}, [&](const platform::WalkEntry&) { return ++visited, true; },
                 [&] { return visited < 3; });
  CHECK(visited == 3);

  CHECK(platform::path_is_under("/x/a/b", "/x/a"));
  CHECK(platform::path_is_under("/x/a", "/x/a"));
  CHECK(!platform::path_is_under("/x/ab", "/x/a"));
  CHECK(platform::path_is_under("/x", "/"));
  CHECK(platform::trim_trailing_slashes("a/b//") == "a/b");
  CHECK(platform::trim_trailing_slashes("/") == "/");
  return native_test::finish("test_walk");
}
