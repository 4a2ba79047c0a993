// Digest and codec checked against the published test vectors (RFC 1321
// appendix A.5, RFC 4648 section 10), plus the decoder's fault reports.
#include <cstdio>
#include <string>

#include "platform/base64.hpp"
#include "platform/md5.hpp"

// Counts every failed check across the run; main turns a nonzero count into exit status 1.
static int failures = 0;

// Reports to stderr and carries on, so one run lists every failing vector rather than stopping at
// the first.
static void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  }
}

static void check_eq(const std::string& got, const std::string& want, const std::string& what) {
  // Quotes both strings in the message, so empty or whitespace differences stay visible.
  check(got == want, what + ": got \"" + got + "\", want \"" + want + "\"");
}

int main() {
  const struct {
    const char* input;
    const char* digest;
  } md5_vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : md5_vectors) {
    check_eq(platform::md5_hex(v.input), v.digest, std::string("md5(\"") + v.input + "\")");
  }

  // Feeding in uneven pieces must give the one-pass digest (block and
  // padding boundaries at 55, 56, 63 and 64 bytes).
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += static_cast<char>('a' + i % 26);
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string text = long_text.substr(0, len);
    platform::Md5 h;
    // The piece size cycles 1, 2, …, 7, 1, …, so pieces start at offsets 0, 1, 3, 6, 10, 15, 21,
    // 28, 29 and so on. The min clips the last piece so it never runs past the end of the text.
    for (size_t i = 0, step = 1; i < text.size(); i += step, step = step % 7 + 1) {
      h.update(text.data() + i, std::min(step, text.size() - i));
    }
    // The one-pass digest of the same text is the reference here; the published vectors above
    // vouch for that path.
    check_eq(platform::to_hex(h.finish()), platform::md5_hex(text),
             "md5 in pieces, length " + std::to_string(len));
  }
  {
    platform::Md5 h;
    std::string chunk(1000, 'a');
    // 1000 updates of 1000 bytes give one million bytes, so each update spans many whole 64-byte
    // blocks.
    for (int i = 0; i < 1000; ++i) h.update(chunk.data(), chunk.size());
    check_eq(platform::to_hex(h.finish()), "7707d6ae4e027c70eea2a935c2296f21",
             "md5 of a million 'a'");
  }

  const struct {
    const char* plain;
    const char* encoded;
  } b64_vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // Each vector is checked both ways, and the decoder's error text is appended so a failed decode
  // explains itself.
  for (const auto& v : b64_vectors) {
    check_eq(platform::base64_encode(v.plain), v.encoded,
             std::string("encode(\"") + v.plain + "\")");
    std::string out, error;
    check(platform::base64_decode(v.encoded, out, error),
          std::string("decode(\"") + v.encoded + "\") failed: " + error);
    check_eq(out, v.plain, std::string("decode(\"") + v.encoded + "\")");
  }
  {
    std::string all;
    // All 256 values, NUL included; std::string keeps embedded zeros, and 256 bytes encode to 86
    // groups, ending in "==".
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string encoded = platform::base64_encode(all), out, error;
    check(platform::base64_decode(encoded, out, error) && out == all, "all byte values round trip");
    // Rejects any character outside the standard alphabet and its padding, such as '-' or '_'.
    check(encoded.find_first_not_of(
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
              std::string::npos,
          "standard alphabet only");
  }

  // Symbols are byte values at 0-based offsets: '!' is 33 at offset 4 of "Zm9v!A==". The length
  // reported ignores '=' padding, so "Z===" gives 1. "Zh==" fails where "Zg==" decodes, because
  // 'h' sets bits beyond the one decoded byte.
  const struct {
    const char* input;
    const char* error;
  } faults[] = {
      {"Zm9v!A==", "Invalid symbol 33, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& f : faults) {
    // Preset so a failed decode can be seen to leave no partial output behind.
    std::string out = "untouched", error;
    bool ok = platform::base64_decode(f.input, out, error);
    check(!ok, std::string("decode(\"") + f.input + "\") should fail");
    check_eq(error, f.error, std::string("decode(\"") + f.input + "\") message");
    check_eq(out, "untouched", std::string("decode(\"") + f.input + "\") leaves output alone");
  }

  if (failures) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::printf("md5/base64: all checks passed\n");
  return 0;
}
