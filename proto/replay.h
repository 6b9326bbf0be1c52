#pragma once

#include <array>
#include <cstdint>

namespace kestrune::proto {

enum class ReplayVerdict : std::uint8_t { Fresh, Duplicate, Stale };

// Per-session receive window over the last 2048 sequence numbers, plus a sanity check of the
// sender's time stamp. Fixed size, never allocates.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kWidth = 2048;
  static constexpr std::uint64_t kMaxAheadUs = 2'000'000;
  static constexpr std::uint64_t kMaxBehindUs = 5'000'000;
  // A sender that restarted its numbering comes back with a low number long after a high one.
  static constexpr std::uint64_t kRestartMaxSeq = 100;
  static constexpr std::uint64_t kRestartMinHighest = 5000;

  // Updates the window only when the verdict is Fresh.
  ReplayVerdict check(std::uint64_t seq, std::uint64_t timestamp_us, std::uint64_t now_us) noexcept;

  bool initialized() const noexcept { return initialized_; }
  std::uint64_t highest() const noexcept { return highest_; }

 private:
  static constexpr std::size_t kWords = kWidth / 64;

  // The bitmap is a ring indexed by seq mod 2048, so moving ahead clears the few bits that
  // leave the window instead of shifting all 256 bytes.
  static std::size_t pos(std::uint64_t seq) noexcept { return static_cast<std::size_t>(seq % kWidth); }
  bool test(std::uint64_t seq) const noexcept { return (bits_[pos(seq) / 64] >> (pos(seq) % 64)) & 1u; }
  void set(std::uint64_t seq) noexcept { bits_[pos(seq) / 64] |= std::uint64_t{1} << (pos(seq) % 64); }
  void clear(std::uint64_t first_seq, std::uint64_t count) noexcept;
  void reset_to(std::uint64_t seq) noexcept;

  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, kWords> bits_{};  // bit of seq s (mod 2048) set: s was accepted
  bool initialized_ = false;
};

}  // namespace kestrune::proto
