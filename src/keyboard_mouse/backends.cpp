#include "backends.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace keyboard_mouse {
namespace {

constexpr uint64_t kMinIntervalMs = 10;

}  // namespace

std::thread PollingThreadSlot::spawn_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

void PollingThreadSlot::stop_and_join() {
  running_.store(false);
  std::shared_ptr<platform::RunToken> run;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = std::move(run_);
    thread = std::move(thread_);
  }
  if (run) run->stop();
  if (thread.joinable()) thread.join();
}

PollingKeyboardBackend::PollingKeyboardBackend(uint64_t interval_ms,
                                               std::shared_ptr<InputQueries> queries)
    : queries_(std::move(queries)), interval_ms_(std::max(interval_ms, kMinIntervalMs)) {}

std::optional<std::string> PollingKeyboardBackend::start(KeySender sender) {
  // Already running: the sender is dropped and nothing else changes.
  slot_.launch([&](std::shared_ptr<platform::RunToken> run) {
    return [run, sender = std::move(sender), queries = queries_,
            interval = interval_ms_]() mutable {
      // Each run starts from an empty map: a code missing from it counts as
      // not pressed. Only this thread touches it.
      std::unordered_map<uint32_t, bool> was_pressed;
      while (!run->stopped()) {
        for (uint32_t code = 0; code <= 255; ++code) {
          bool pressed = queries->key_pressed(code);
          auto it = was_pressed.find(code);
          if (it != was_pressed.end() && it->second && !pressed) {
            sender.send(RawKeyEvent{RawKeyEvent::release, code});  // a gone receiver is fine
            it->second = false;
          }
        }
        if (!run->sleep_for(interval)) break;
      }
    };
  });
  return std::nullopt;
}

PollingMouseBackend::PollingMouseBackend(uint64_t interval_ms,
                                         std::shared_ptr<InputQueries> queries)
    : queries_(std::move(queries)), interval_ms_(std::max(interval_ms, kMinIntervalMs)) {}

std::optional<std::string> PollingMouseBackend::start(MouseSender sender) {
  slot_.launch([&](std::shared_ptr<platform::RunToken> run) {
    return [run, sender = std::move(sender), queries = queries_, state = state_,
            interval = interval_ms_]() mutable {
      struct Button {
        uint32_t virtual_key;
        bool MouseState::*down;
        uint32_t up_kind;
      };
      static constexpr Button kButtons[] = {
          {1, &MouseState::left_down, 2},
          {2, &MouseState::right_down, 4},
          {4, &MouseState::middle_down, 6},
      };
      while (!run->stopped()) {
        std::pair<int32_t, int32_t> position = queries->cursor_position();
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->last_position != position) {
            sender.send(RawMouseEvent{0, position.first, position.second, 0});
            state->last_position = position;
          }
        }
        for (const Button& button : kButtons) {
          bool pressed = queries->key_pressed(button.virtual_key);
          std::lock_guard<std::mutex> lock(state->mutex);
          if ((*state).*button.down && !pressed) {
            sender.send(RawMouseEvent{button.up_kind, 0, 0, 0});
            (*state).*button.down = false;
          }
        }
        if (!run->sleep_for(interval)) break;
      }
    };
  });
  return std::nullopt;
}

}  // namespace keyboard_mouse
