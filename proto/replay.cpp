/*
 * Classifies each received sequence number with a ring bitmap over the last 2048 numbers plus a
 * check of the sender's time stamp against the local clock. check is the only entry point, and it
 * moves the window through reset_to and clear.
 */
#include "proto/replay.h"

#include <algorithm>

namespace kestrune::proto {

void ReplayWindow::reset_to(std::uint64_t seq) noexcept {
  highest_ = seq;
  bits_.fill(0);
  set(seq);
  initialized_ = true;
}

void ReplayWindow::clear(std::uint64_t first_seq, std::uint64_t count) noexcept {
  std::size_t p = pos(first_seq);
  while (count > 0) {
    const unsigned bit = static_cast<unsigned>(p % 64);
    const std::uint64_t n = std::min<std::uint64_t>(64 - bit, count);
    // Shifting a 64-bit one by 64 is undefined, so a whole word takes an all-ones mask; e.g. bit
    // 60 with count 10 gives n = 4, mask 0xF << 60, then p moves on to the next word.
    const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1) << bit;
    bits_[p / 64] &= ~mask;
    count -= n;
    p = (p + n) % kWidth;
  }
}

ReplayVerdict ReplayWindow::check(std::uint64_t seq, std::uint64_t t, std::uint64_t n) noexcept {
  // A zero time stamp or a zero clock skips the skew test.
  if (t != 0 && n != 0) {
    if (t > n && t - n > kMaxAheadUs) return ReplayVerdict::Stale;
    if (t <= n && n - t > kMaxBehindUs) return ReplayVerdict::Stale;
  }
  if (!initialized_) {
    reset_to(seq);
    return ReplayVerdict::Fresh;
  }
  if (seq <= highest_) {
    const std::uint64_t d = highest_ - seq;
    if (d < kWidth) {
      if (test(seq)) return ReplayVerdict::Duplicate;
      set(seq);
      return ReplayVerdict::Fresh;
    }
    if (seq <= kRestartMaxSeq && highest_ >= kRestartMinHighest) {
      reset_to(seq);
      return ReplayVerdict::Fresh;
    }
    return ReplayVerdict::Stale;
  }
  const std::uint64_t d = seq - highest_;
  if (d < kWidth) {
    // Numbers highest+1 .. seq take the ring positions of numbers that now fall out of the window.
    clear(highest_ + 1, d);
    set(seq);
    highest_ = seq;
  } else {
    reset_to(seq);
  }
  return ReplayVerdict::Fresh;
}

}  // namespace kestrune::proto
