// MD5 message digest, used only to fingerprint clipboard states. It is not a
// security measure: a fingerprint tells the poller "same state as before", and
// equal digests are confirmed by equal lengths, kinds and file lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Md5 {
 public:
  using Digest = std::array<uint8_t, 16>;

  Md5() noexcept;
  void update(const void* data, size_t size) noexcept;
  // Finishes the digest; the object must not be updated afterwards.
  Digest finish() noexcept;

 private:
  void block(const uint8_t* p) noexcept;

  uint32_t state_[4];
  uint64_t total_ = 0;  // bytes fed so far
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

Md5::Digest md5(std::string_view data) noexcept;
// The digest as 32 lowercase hexadecimal characters.
std::string md5_hex(std::string_view data);
std::string to_hex(const Md5::Digest& digest);

}  // namespace platform
