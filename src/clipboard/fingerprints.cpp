#include "fingerprints.hpp"

#include <algorithm>
#include <cstring>

#include "../../host/gil.hpp"
#include "../platform/md5.hpp"

namespace clipboard {
namespace {

// A fast 128-bit checksum: four independent multiply-fold lanes over 32-byte
// blocks, so the multiplications overlap. It only decides whether the last
// MD5 digest can be reused for content of the same length; it is never kept
// in place of the digest.
uint64_t fold(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

void checksum(std::string_view data, uint64_t out[2]) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                     k2 = 0x8ebc6af09c88c6e3ull, k3 = 0x589965cc75374cc3ull;
  const uint64_t n = data.size();
  uint64_t a = k0 ^ n, b = k1 + n, c = k2 ^ (n << 1), d = k3 + (n << 1);
  auto load = [](const char* q, size_t len) {
    uint64_t w = 0;
    std::memcpy(&w, q, len);
    return w;
  };
  const char* p = data.data();
  size_t left = data.size();
  for (; left >= 32; p += 32, left -= 32) {
    uint64_t w0 = load(p, 8), w1 = load(p + 8, 8), w2 = load(p + 16, 8), w3 = load(p + 24, 8);
    a = fold(w0 ^ k1 ^ a, w1 ^ k0);
    b = fold(w1 ^ k3 ^ b, w0 ^ k2);
    c = fold(w2 ^ k0 ^ c, w3 ^ k3);
    d = fold(w3 ^ k2 ^ d, w2 ^ k1);
  }
  uint64_t tail[4] = {0, 0, 0, 0};
  std::memcpy(tail, p, left);
  a = fold(tail[0] ^ k1 ^ a, tail[1] ^ k0 ^ left);
  b = fold(tail[1] ^ k3 ^ b, tail[0] ^ k2 ^ left);
  c = fold(tail[2] ^ k0 ^ c, tail[3] ^ k3 ^ left);
  d = fold(tail[3] ^ k2 ^ d, tail[2] ^ k1 ^ left);
  out[0] = fold(a ^ c ^ k3, b ^ d ^ k1);
  out[1] = fold(b ^ c ^ k0, a ^ d ^ k2);
}

}  // namespace

ClipSignature compute_signature(uint8_t kind, const ClipContent& content,
                                const std::vector<std::string>& files) {
  ClipSignature sig;
  sig.kind = kind;
  sig.files = files;
  if (content.kind != ClipContent::Kind::none) {
    sig.digest = platform::md5_hex(content.data);
    sig.length = content.data.size();
  }
  return sig;
}

FingerprintCache::FingerprintCache(uint64_t capacity)
    : capacity_(static_cast<size_t>(std::max<uint64_t>(capacity, 1))) {}

ClipSignature FingerprintCache::of_read(uint8_t kind, std::optional<std::string_view> text) {
  if (!text) return compute_signature(kind, ClipContent{}, {});
  ClipSignature sig;
  sig.kind = kind;
  sig.length = text->size();
  uint64_t check[2];
  checksum(*text, check);
  {
    host::LockHoldingGil lock(mutex_);
    if (last_digest_.valid && last_digest_.length == sig.length &&
        last_digest_.check[0] == check[0] && last_digest_.check[1] == check[1]) {
      sig.digest = last_digest_.digest;
      return sig;
    }
  }
  sig.digest = platform::md5_hex(*text);
  host::LockHoldingGil lock(mutex_);
  last_digest_.valid = true;
  last_digest_.length = sig.length;
  last_digest_.check[0] = check[0];
  last_digest_.check[1] = check[1];
  last_digest_.digest = sig.digest;
  return sig;
}

FingerprintCache::Verdict FingerprintCache::admit(ClipSignature sig, bool filter_self) {
  host::LockHoldingGil lock(mutex_);
  if (filter_self && std::find(self_writes_.begin(), self_writes_.end(), sig) != self_writes_.end()) {
    // The entry stays: each further pass over the same state counts again.
    ++counts_.self_filtered;
    return Verdict::own_write;
  }
  if (last_ && *last_ == sig) {
    ++counts_.duplicates;
    return Verdict::repeat;
  }
  last_ = std::move(sig);
  ++counts_.dispatched;
  return Verdict::fresh;
}

void FingerprintCache::count_unanswered() {
  host::LockHoldingGil lock(mutex_);
  ++counts_.read_errors;
}

void FingerprintCache::remember_write(const ClipSignature& sig) {
  host::LockHoldingGil lock(mutex_);
  self_writes_.push_back(sig);
}

void FingerprintCache::forget_write(const ClipSignature& sig) {
  // The newest equal entry is this write's unless another write of the same
  // state came after it; either way one entry per write made stays.
  host::LockHoldingGil lock(mutex_);
  for (auto it = self_writes_.end(); it != self_writes_.begin();) {
    --it;
    if (*it == sig) {
      self_writes_.erase(it);
      break;
    }
  }
}

void FingerprintCache::confirm_write() {
  host::LockHoldingGil lock(mutex_);
  while (self_writes_.size() > capacity_) self_writes_.pop_front();
  ++counts_.dispatched;
}

FingerprintCounts FingerprintCache::counts() {
  host::LockHoldingGil lock(mutex_);
  return counts_;
}

}  // namespace clipboard
