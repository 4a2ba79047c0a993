// Code points of the UTF-8 text that Python hands us (always valid UTF-8).
#pragma once

#include <string_view>

namespace keyboard_mouse {

inline char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char lead = static_cast<unsigned char>(s[i++]);
  if (lead < 0x80) return lead;
  int extra = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = lead & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

}  // namespace keyboard_mouse
