// Keyboard and mouse on an X11 desktop: capture by sampling the server's key
// and pointer state, injection through the XTEST extension.
//
// Capture follows the polling design: one pass per interval reads the whole
// key state in one request (XQueryKeymap) and the pointer in another
// (XQueryPointer), and sends the same raw events as the polling backends for
// every difference from the remembered state. X key codes become the
// virtual-key codes of the key table through their keysyms; keys without a
// table code are skipped and counted. A press and release that both fall
// between two samples are not seen, and neither is wheel motion (the wheel is
// a button pressed and released at once).
//
// Each backend run owns its own display connection, opened by start() (so a
// missing library, display or XTEST is an error text there) and used only by
// its polling thread. When the connection breaks, the thread ends by itself
// and drops its sender; the dispatcher's consumer sees the channel close
// while its run is still active and takes that as a lost backend.
//
// No Python here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../platform/x11_library.hpp"
#include "backends.hpp"

namespace keyboard_mouse {

// The virtual-key code for an X keysym, 0 when the table has none. Letters
// of either case give the letter's code; punctuation gives the US layout's
// Oem codes; left and right modifiers give their sided codes.
uint32_t vk_for_keysym(unsigned long keysym);

// The KeyModifier bits for a set of pressed virtual-key codes (sided codes
// set the side's bit and the generic one), plus CAPSLOCK when `caps_locked`.
int32_t modifiers_for_pressed(const std::vector<uint32_t>& pressed_vks, bool caps_locked);

// One X keyboard mapping: key codes to virtual-key codes and keysyms.
class X11Keymap {
 public:
  // Reads the mapping of `display`; false when the request failed.
  bool load(const platform::x11::Xlib& lib, platform::x11::Display* display);
  // The virtual-key code of X key code `keycode`, 0 when unmapped.
  uint32_t vk_of(unsigned keycode) const { return keycode < 256 ? vk_[keycode] : 0; }
  // The X key code that captures as `vk`; 0 when the keyboard has none.
  // The generic Shift, Ctrl and Alt codes mean the left-hand keys.
  unsigned keycode_of_vk(uint32_t vk) const;
  // How to type `ch`: a key code, with or without Shift held. Nothing when
  // the character is on no key of this mapping.
  struct Stroke {
    unsigned keycode;
    bool shift;
  };
  std::optional<Stroke> stroke_for(char32_t ch) const;
  unsigned shift_keycode() const { return keycode_of_vk(160); }

 private:
  std::array<uint32_t, 256> vk_{};
  // The first two keysyms (unshifted, shifted) of each key code.
  std::array<std::array<unsigned long, 2>, 256> syms_{};
};

class X11KeyboardBackend final : public KeyboardBackend {
 public:
  // `unmapped` counts key presses whose key has no table code; shared with
  // the dispatcher, which reports it.
  X11KeyboardBackend(uint64_t interval_ms, std::shared_ptr<std::atomic<uint64_t>> unmapped);
  ~X11KeyboardBackend() override { stop(); }
  std::optional<std::string> start(KeySender sender) override;
  void stop() override { slot_.stop_and_join(); }
  bool is_running() const override { return slot_.is_running(); }

 private:
  uint64_t interval_ms_;
  std::shared_ptr<std::atomic<uint64_t>> unmapped_;
  PollingThreadSlot slot_;
};

class X11MouseBackend final : public MouseBackend {
 public:
  X11MouseBackend(uint64_t interval_ms, std::shared_ptr<MouseState> state);
  ~X11MouseBackend() override { stop(); }
  std::optional<std::string> start(MouseSender sender) override;
  void stop() override { slot_.stop_and_join(); }
  bool is_running() const override { return slot_.is_running(); }

 private:
  uint64_t interval_ms_;
  std::shared_ptr<MouseState> state_;
  PollingThreadSlot slot_;
};

// The injecting side: one connection with XTEST, used by one thread at a
// time (the dispatcher serialises its actions). Every call is a request
// without a reply except sync() and pointer(); sync() waits until the server
// has processed everything sent so far.
class X11Injector {
 public:
  // Null with `*error` set when libX11, libXtst, the display or XTEST is
  // missing.
  static std::unique_ptr<X11Injector> open(std::string* error);

  bool broken() const { return connection_->broken(); }
  const X11Keymap& keymap() const { return keymap_; }
  void key(unsigned keycode, bool down);
  // X buttons: 1 left, 2 middle, 3 right, 4/5 wheel up/down.
  void button(unsigned button, bool down);
  void move_to(int32_t x, int32_t y);
  // The pointer's position; nullopt when the connection broke.
  std::optional<std::pair<int32_t, int32_t>> pointer();
  // False when the connection broke.
  bool sync();

 private:
  X11Injector(std::unique_ptr<platform::x11::Connection> connection,
              const platform::x11::Xtst& xtst)
      : connection_(std::move(connection)), xtst_(xtst) {}
  std::unique_ptr<platform::x11::Connection> connection_;
  const platform::x11::Xtst& xtst_;
  X11Keymap keymap_;
};

// The X button for a button name ("left", "middle", "right", "x1", "x2",
// any case); 0 for any other name.
unsigned x11_button_for(const std::string& name);

}  // namespace keyboard_mouse
