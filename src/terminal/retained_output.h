// RetainedOutput: the tail of a shell's output that a session keeps for its
// clients, addressed by absolute offsets.
//
// An offset counts bytes since the shell started; it never shifts when the
// buffer is trimmed. Once the buffer passes `limit` bytes it is cut to its
// last `keep` bytes (once per limit − keep bytes of output). A read from an
// offset older than the oldest retained byte (negative offsets included) is
// answered from that byte and flagged as a gap.
//
// Thread-safety: none; the session's lock covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::terminal {

inline constexpr size_t kRetainLimit = 4 * 1024 * 1024;
inline constexpr size_t kRetainKeep = 2 * 1024 * 1024;

class RetainedOutput {
 public:
  explicit RetainedOutput(size_t limit = kRetainLimit, size_t keep = kRetainKeep);

  // Appends output; returns the number of bytes trimmed from the front.
  size_t append(std::string_view data);
  // What start() will be once `n` more bytes are appended.
  int64_t startAfterAppend(size_t n) const;

  // Absolute offset of the oldest retained byte and of the end.
  int64_t start() const { return start_; }
  int64_t end() const { return start_ + int64_t(buf_.size()); }

  struct Slice {
    std::string data;
    int64_t from = 0;   // where `data` begins
    int64_t next = 0;   // the offset to read from next time
    bool gap = false;   // the asked offset was older than the retained bytes
  };
  // Bytes from `offset` on, at most `maxBytes` (at least one character).
  // Unless `final`, a UTF-8 character cut off at the end of the retained
  // bytes is held back until the rest arrives, so every slice is whole text;
  // a slice that begins in a gap skips a cut-off character's tail. An offset
  // beyond the end gives no data and the end as `next`.
  Slice read(int64_t offset, size_t maxBytes = SIZE_MAX, bool final = false) const;

  // The retained bytes from `offset` (clamped into [start, end]) on.
  std::string_view from(int64_t offset) const;

 private:
  size_t limit_;
  size_t keep_;
  int64_t start_ = 0;
  std::string buf_;
};

}  // namespace vorna::terminal
