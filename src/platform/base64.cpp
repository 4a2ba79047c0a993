#include "base64.hpp"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

std::string symbol_error(const char* what, uint8_t byte, size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) +
         ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool base64_decode(std::string_view text, std::string& out, std::string& error) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();

  // Symbols first: anything outside the alphabet, or data after padding.
  size_t symbols = n;  // count of data symbols before the first "="
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '=') {
      if (symbols == n) symbols = i;
      continue;
    }
    if (kDecode[p[i]] == kInvalid) {
      error = symbol_error("Invalid symbol", p[i], i);
      return false;
    }
    if (symbols != n) {  // a data symbol after "=": the "=" is out of place
      error = symbol_error("Invalid symbol", '=', symbols);
      return false;
    }
  }
  // One symbol carries 6 bits: a lone trailing symbol cannot make a byte.
  if (symbols % 4 == 1) {
    error = "Invalid input length: " + std::to_string(symbols);
    return false;
  }
  // Canonical padding: exactly enough "=" to fill the last group of four.
  size_t padding = n - symbols;
  size_t expected = (4 - symbols % 4) % 4;
  if (padding != expected) {
    error = "Invalid padding";
    return false;
  }
  // The bits of the last symbol that fall beyond the last byte must be zero,
  // otherwise two different texts would decode to the same bytes.
  if (symbols % 4 != 0) {
    uint8_t last = p[symbols - 1];
    int unused_mask = symbols % 4 == 2 ? 0x0f : 0x03;
    if (kDecode[last] & unused_mask) {
      error = symbol_error("Invalid last symbol", last, symbols - 1);
      return false;
    }
  }

  std::string result;
  result.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(kDecode[p[i]]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  out = std::move(result);
  return true;
}

}  // namespace platform
