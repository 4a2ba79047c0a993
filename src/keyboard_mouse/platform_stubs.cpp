// The key-state and cursor queries on this platform: there is no input to
// sample, so each query writes one line to standard output and reports
// "not pressed" or (0, 0). The lines stop once the interpreter is closing,
// so nothing of ours reaches the output after the exit hook has begun.
#include <string>

#include "../../host/errors.hpp"
#include "../../host/shutdown.hpp"
#include "backends.hpp"

namespace keyboard_mouse {
namespace {

void say_unless_closing(const std::string& line) {
  if (!host::interpreter_closing()) host::write_fd(1, line);
}

class StubQueries final : public InputQueries {
 public:
  bool key_pressed(uint32_t virtual_key) override {
    say_unless_closing("[keyboard_mouse] get_async_key_state: 仅在 Windows 下支持，跳过 key_code=" +
                       std::to_string(virtual_key) + "\n");
    return false;
  }
  std::pair<int32_t, int32_t> cursor_position() override {
    say_unless_closing("[keyboard_mouse] get_cursor_pos: 仅在 Windows 下支持\n");
    return {0, 0};
  }
};

}  // namespace

std::shared_ptr<InputQueries> platform_queries() {
  static const std::shared_ptr<InputQueries> queries = std::make_shared<StubQueries>();
  return queries;
}

}  // namespace keyboard_mouse
