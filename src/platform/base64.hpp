// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding), the form in which
// byte content travels in the records' dict and JSON forms.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string base64_encode(std::string_view bytes);

// Decodes canonical, padded Base64. On failure returns false and puts in
// `error` the description of the first fault found, one of
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {symbols}"
//   "Invalid padding"
//   "Invalid last symbol {byte}, offset {offset}."
// Offsets count bytes from the start of `text`; byte values are decimal.
bool base64_decode(std::string_view text, std::string& out, std::string& error);

}  // namespace platform
