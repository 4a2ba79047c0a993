#include "keys.hpp"

#include <array>
#include <cstdio>

#include "utf8.hpp"

namespace keyboard_mouse {
namespace {

struct KeyRow {
  std::string_view name;
  uint32_t code;
};

// Order matters only for the case-insensitive pass, which takes the first
// match; since names are unique even when upper-cased, it never decides.
constexpr std::array<KeyRow, 132> kKeyTable = {{
    {"Backspace", 8},       {"Tab", 9},           {"Clear", 12},       {"Enter", 13},
    {"Shift", 16},          {"Ctrl", 17},         {"Alt", 18},         {"Pause", 19},
    {"CapsLock", 20},       {"Kana", 21},         {"Escape", 27},      {"Space", 32},
    {"PageUp", 33},         {"PageDown", 34},     {"End", 35},         {"Home", 36},
    {"Left", 37},           {"Up", 38},           {"Right", 39},       {"Down", 40},
    {"Select", 41},         {"Insert", 45},       {"Delete", 46},
    {"0", 48}, {"1", 49}, {"2", 50}, {"3", 51}, {"4", 52},
    {"5", 53}, {"6", 54}, {"7", 55}, {"8", 56}, {"9", 57},
    {"A", 65}, {"B", 66}, {"C", 67}, {"D", 68}, {"E", 69}, {"F", 70}, {"G", 71},
    {"H", 72}, {"I", 73}, {"J", 74}, {"K", 75}, {"L", 76}, {"M", 77}, {"N", 78},
    {"O", 79}, {"P", 80}, {"Q", 81}, {"R", 82}, {"S", 83}, {"T", 84}, {"U", 85},
    {"V", 86}, {"W", 87}, {"X", 88}, {"Y", 89}, {"Z", 90},
    {"Num0", 96},  {"Num1", 97},  {"Num2", 98},  {"Num3", 99},  {"Num4", 100},
    {"Num5", 101}, {"Num6", 102}, {"Num7", 103}, {"Num8", 104}, {"Num9", 105},
    {"NumMultiply", 106},   {"NumAdd", 107},      {"NumSeparator", 108},
    {"NumSubtract", 109},   {"NumDecimal", 110},  {"NumDivide", 111},
    {"F1", 112},  {"F2", 113},  {"F3", 114},  {"F4", 115},  {"F5", 116},  {"F6", 117},
    {"F7", 118},  {"F8", 119},  {"F9", 120},  {"F10", 121}, {"F11", 122}, {"F12", 123},
    {"F13", 124}, {"F14", 125}, {"F15", 126}, {"F16", 127}, {"F17", 128}, {"F18", 129},
    {"F19", 130}, {"F20", 131}, {"F21", 132}, {"F22", 133}, {"F23", 134}, {"F24", 135},
    {"NumLock", 144},       {"ScrollLock", 145},
    {"LShift", 160},        {"RShift", 161},      {"LCtrl", 162},      {"RCtrl", 163},
    {"LAlt", 164},          {"RAlt", 165},
    {"BrowserBack", 166},   {"BrowserForward", 167}, {"BrowserRefresh", 168},
    {"BrowserStop", 169},   {"BrowserSearch", 170},  {"BrowserFavorites", 171},
    {"BrowserHome", 172},
    {"VolumeMute", 173},    {"VolumeDown", 174},  {"VolumeUp", 175},
    {"MediaPrevTrack", 176}, {"MediaNextTrack", 177}, {"MediaStop", 178},
    {"MediaPlayPause", 179},
    {"OemSemicolon", 186},  {"OemPlus", 187},     {"OemComma", 188},   {"OemMinus", 189},
    {"OemPeriod", 190},     {"OemQuestion", 191}, {"OemTilde", 192},
    {"OemLeftBracket", 219}, {"OemBackslash", 220}, {"OemRightBracket", 221},
    {"OemQuote", 222},
}};
// A short initializer list would leave zeroed rows behind without a word.
static_assert(kKeyTable.back().code == 222 && kKeyTable.back().name == "OemQuote");

// Full Unicode upper-casing, as far as it can matter here: every table name
// is ASCII, so a name can only match if its upper-case form is ASCII too. The
// non-ASCII characters whose upper-case form is ASCII are exactly these (the
// sharp s, dotless i, long s and the Latin ligatures); any other non-ASCII
// character rules a match out.
std::optional<std::string> ascii_upper(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t cp = next_code_point(name, i);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      continue;
    }
    switch (cp) {
      case 0x00DF: out += "SS"; break;   // sharp s
      case 0x0131: out += "I"; break;    // dotless i
      case 0x017F: out += "S"; break;    // long s
      case 0xFB00: out += "FF"; break;
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      case 0xFB05: out += "ST"; break;
      case 0xFB06: out += "ST"; break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::string ascii_upper_of_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The remainder of a "VK_0x" name: an unsigned 32-bit hexadecimal number, one
// optional leading '+', nothing else.
std::optional<uint32_t> parse_hex_u32(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<uint32_t> name_to_key_code(std::string_view name) {
  for (const KeyRow& row : kKeyTable) {
    if (row.name == name) return row.code;
  }
  if (std::optional<std::string> upper = ascii_upper(name)) {
    for (const KeyRow& row : kKeyTable) {
      if (ascii_upper_of_ascii(row.name) == *upper) return row.code;
    }
  }
  if (name.size() >= 6 && (name.substr(0, 5) == "VK_0x" || name.substr(0, 5) == "vk_0x")) {
    return parse_hex_u32(name.substr(5));
  }
  return std::nullopt;
}

std::string hex_key_name(uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "VK_0x%02X", code);
  return buffer;
}

std::string key_name_for_code(uint32_t code) {
  for (const KeyRow& row : kKeyTable) {
    if (row.code == code) return std::string(row.name);
  }
  return hex_key_name(code);
}

}  // namespace keyboard_mouse
