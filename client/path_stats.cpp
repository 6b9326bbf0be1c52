/*
 * Keeps a fixed ring of the last probes for each route and derives route health from it.
 * `add_probe` appends a sent heartbeat. `record_probe_reply` matches an answer to its probe by
 * sequence number and updates the smoothed round trip and jitter. `route_statistics` counts loss
 * over decided probes and judges the route down by how long it has been silent. All three work
 * under the window's own mutex.
 */
#include "client/path_stats.h"

#include <cmath>

namespace kestrune::client {

namespace {

// Zero, negative values and NaN (which fails `v > 0`) give 0; anything at or above 2^64 clamps to
// the maximum.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

void ProbeWindow::add_probe(std::uint64_t seq, Instant sent) {
  std::lock_guard lock(mutex_);
  // Slot after the newest record. When the ring is full this is the oldest slot: with head 3 and
  // count 50 it writes slot 3 and head moves on to 4.
  const std::size_t slot = (head_ + count_) % kCapacity;
  records_[slot] = Record{std::nullopt, seq, sent};
  if (count_ < kCapacity) {
    ++count_;
  } else {
    head_ = (head_ + 1) % kCapacity;
  }
}

void ProbeWindow::reset(Instant now) {
  std::lock_guard lock(mutex_);
  head_ = count_ = 0;
  last_reply_ = now;
  has_sample_ = false;
  last_sample_us_ = smoothed_rtt_us_ = jitter_us_ = 0;
  replies_ = 0;
}

void record_probe_reply(ProbeWindow& w, std::uint64_t seq, Instant now) {
  std::lock_guard lock(w.mutex_);
  // Walks from newest to oldest; an answer whose sequence is no longer in the window is ignored.
  for (std::size_t i = w.count_; i-- > 0;) {
    auto& r = w.records_[(w.head_ + i) % ProbeWindow::kCapacity];
    if (r.seq != seq) continue;
    if (r.rtt) return;  // a duplicated answer changes nothing
    // A clock reading earlier than the send time gives a round trip of zero rather than a negative
    // one.
    const auto rtt = now > r.sent ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - r.sent)
                                  : std::chrono::nanoseconds{0};
    r.rtt = rtt;
    w.last_reply_ = now;
    ++w.replies_;
    // Integer division truncates to whole microseconds before the conversion to double.
    const double sample = static_cast<double>(rtt.count() / 1000);
    if (w.has_sample_) {
      // Moving averages with gain 1/8. With smoothed 1000 and a sample of 1800, the result is
      // 1100; jitter follows the change between consecutive samples.
      w.smoothed_rtt_us_ += (sample - w.smoothed_rtt_us_) * 0.125;
      w.jitter_us_ += (std::fabs(sample - w.last_sample_us_) - w.jitter_us_) * 0.125;
    } else {
      // The first sample seeds the smoothed round trip; jitter stays at 0 until a second sample
      // arrives.
      w.smoothed_rtt_us_ = sample;
    }
    w.last_sample_us_ = sample;
    w.has_sample_ = true;
    return;
  }
}

RouteStatistics route_statistics(const ProbeWindow& w, Instant now) {
  std::lock_guard lock(w.mutex_);
  std::uint64_t decided = 0, lost = 0;
  for (std::size_t i = 0; i < w.count_; ++i) {
    const auto& r = w.records_[(w.head_ + i) % ProbeWindow::kCapacity];
    if (r.rtt) {
      ++decided;
    } else if (now > r.sent && now - r.sent > ProbeWindow::kLossAge) {
      ++decided;
      ++lost;
    }
  }
  RouteStatistics s;
  // Tenths of a percent, for example 3 lost of 40 decided gives 75 (7.5 %). With fewer than 8
  // decided probes, loss reads 0.
  s.loss = decided >= ProbeWindow::kMinDecided ? static_cast<std::uint32_t>(lost * 1000 / decided) : 0;
  s.smoothed_rtt_us = saturating_u64(w.smoothed_rtt_us_);
  s.jitter_us = saturating_u64(w.jitter_us_);
  s.replies = w.replies_;
  // Below 5 % loss, more than 800 ms of silence means down; at 5 % or above it takes more than 2.5
  // s. A last reply stamped after `now` leaves the route up.
  if (w.last_reply_ <= now) {
    const auto silence = now - w.last_reply_;
    s.down = (s.loss < 50 && silence > std::chrono::milliseconds(800)) ||
             (s.loss >= 50 && silence > std::chrono::milliseconds(2500));
  }
  return s;
}

}  // namespace kestrune::client
