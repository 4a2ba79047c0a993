// Key names and Windows virtual-key codes.
//
// Every key the subsystem presses, releases or reports is a virtual-key code;
// names are what Python code writes. No Python here, so the native tests can
// use it as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyboard_mouse {

// The code for a key name: an exact match, then a case-insensitive one (full
// Unicode upper-casing), then the "VK_0x<hex>" / "vk_0x<hex>" form.
std::optional<uint32_t> name_to_key_code(std::string_view name);

// The table name of `code`, or "VK_0x" and the code in upper-case hexadecimal
// (at least two digits); name_to_key_code maps either back to `code`.
std::string key_name_for_code(uint32_t code);

// Just the "VK_0x" form, used by the keyboard sink for numbers it is given.
std::string hex_key_name(uint32_t code);

}  // namespace keyboard_mouse
