// Minimal checks for the native test executables: a failed CHECK prints its
// place and makes main() return non-zero.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace native_test {

inline int& failures() {
  static int count = 0;
  return count;
}

// A fresh directory under the system's temporary directory, removed by the
// destructor.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tidewire-native-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) std::abort();
    path = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return (path / rel).string(); }
  std::string str() const { return path.string(); }
};

inline int finish(const char* name) {
  if (failures() == 0) {
    std::printf("%s: ok\n", name);
    return 0;
  }
  std::printf("%s: %d check(s) failed\n", name, failures());
  return 1;
}

}  // namespace native_test

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);       \
      ++native_test::failures();                                                 \
    }                                                                            \
  } while (0)
