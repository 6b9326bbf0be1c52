#include "proto/replay.h"

namespace kestrune::proto {

void ReplayWindow::reset_to(std::uint64_t seq) noexcept {
  highest_ = seq;
  bits_.fill(0);
  bits_[0] = 1;
  initialized_ = true;
}

void ReplayWindow::shift_up(std::uint64_t d) noexcept {
  const std::size_t words = static_cast<std::size_t>(d / 64);
  const unsigned bits = static_cast<unsigned>(d % 64);
  for (std::size_t i = kWords; i-- > 0;) {
    std::uint64_t v = 0;
    if (i >= words) {
      v = bits_[i - words] << bits;
      if (bits != 0 && i > words) v |= bits_[i - words - 1] >> (64 - bits);
    }
    bits_[i] = v;
  }
}

ReplayVerdict ReplayWindow::check(std::uint64_t seq, std::uint64_t t, std::uint64_t n) noexcept {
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
      if (test(d)) return ReplayVerdict::Duplicate;
      set(d);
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
    shift_up(d);
    bits_[0] |= 1;
    highest_ = seq;
  } else {
    reset_to(seq);
  }
  return ReplayVerdict::Fresh;
}

}  // namespace kestrune::proto
