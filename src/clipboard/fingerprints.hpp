// The fingerprints a dispatcher compares: those of its own writes, so that a
// poll reading one back leaves it out, and that of the last state it
// reported, so that an unchanged clipboard is not reported again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../host/mutex.hpp"
#include "change_type.hpp"
#include "clip_content.hpp"

namespace clipboard {

// The fingerprint of a clipboard state; tags, metadata, time and number take
// no part in it. The content is kept only as digest and length.
struct ClipSignature {
  std::string digest;  // 32 lowercase hex digits, empty for no content
  uint8_t kind = kText;
  uint64_t length = 0;
  std::vector<std::string> files;
  bool operator==(const ClipSignature&) const = default;
};

ClipSignature compute_signature(uint8_t kind, const ClipContent& content,
                                const std::vector<std::string>& files);

// What the dispatcher reports of its reads and writes.
struct FingerprintCounts {
  uint64_t dispatched = 0;     // changes accepted plus writes made
  uint64_t self_filtered = 0;  // reads left out as our own writes
  uint64_t duplicates = 0;     // reads left out as repeats of the last change
  uint64_t read_errors = 0;    // reads that found an owner but no text
};

// Shared by a dispatcher and its polling thread. The mutex is taken with the
// interpreter lock held (given away while it is contended) and never across
// a Python call, so nobody ever waits for it while needing the interpreter
// lock.
class FingerprintCache {
 public:
  enum class Verdict { own_write, repeat, fresh };

  // At least one write is remembered.
  explicit FingerprintCache(uint64_t capacity);
  FingerprintCache(const FingerprintCache&) = delete;
  FingerprintCache& operator=(const FingerprintCache&) = delete;

  // The fingerprint of a read: `text` (UTF-8) as `kind`, or no content. The
  // digest of unchanged text is reused rather than computed on every poll.
  ClipSignature of_read(uint8_t kind, std::optional<std::string_view> text);

  // Sorts a read out and counts it; a fresh state becomes the last one.
  // With `filter_self` false our own writes are not looked for.
  Verdict admit(ClipSignature sig, bool filter_self);
  void count_unanswered();

  // A write about to be made: remembered before the clipboard changes.
  void remember_write(const ClipSignature& sig);
  // The write failed: the newest entry equal to `sig` goes again.
  void forget_write(const ClipSignature& sig);
  // The write was made: the oldest entries beyond the capacity go.
  void confirm_write();

  FingerprintCounts counts();

 private:
  host::Mutex mutex_;
  const size_t capacity_;
  std::deque<ClipSignature> self_writes_;  // own writes, oldest first
  std::optional<ClipSignature> last_;
  FingerprintCounts counts_;
  // The digest of the last text read, keyed by a fast checksum: an unchanged
  // clipboard is not run through MD5 on every poll.
  struct {
    bool valid = false;
    uint64_t length = 0;
    uint64_t check[2] = {0, 0};
    std::string digest;
  } last_digest_;
};

}  // namespace clipboard
