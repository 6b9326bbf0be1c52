/*
 * Implements the shared latency store. History keeps a bounded sample queue under its own mutex,
 * each address string has a separate lock, and record_optimized folds one tunnel RTT into the
 * smoothed relay cell and then into the gain. snapshot reads every cell and copy one at a time, so
 * a snapshot can mix values written at different moments.
 */
#include "desktop/metrics.h"

#include <cmath>

namespace kestrune::desktop {

void History::push(std::uint32_t value) {
  std::lock_guard lock(mutex_);
  // Append first, then trim from the front, so the deque never holds more than kHistoryLength
  // values and the newest is last.
  values_.push_back(value);
  while (values_.size() > kHistoryLength) values_.pop_front();
}

std::vector<std::uint32_t> History::values() const {
  std::lock_guard lock(mutex_);
  return {values_.begin(), values_.end()};
}

void MetricsStore::set_gateway_ip(std::optional<std::string> ip) {
  std::lock_guard lock(gateway_mutex_);
  gateway_ip_ = std::move(ip);
}

std::optional<std::string> MetricsStore::gateway_ip() const {
  std::lock_guard lock(gateway_mutex_);
  return gateway_ip_;
}

void MetricsStore::set_provider_ip(std::optional<std::string> ip) {
  std::lock_guard lock(provider_mutex_);
  provider_ip_ = std::move(ip);
}

std::optional<std::string> MetricsStore::provider_ip() const {
  std::lock_guard lock(provider_mutex_);
  return provider_ip_;
}

void MetricsStore::record_optimized(double rtt_ms) {
  if (!(rtt_ms > 0)) return;  // also refuses NaN
  double rounded = std::round(rtt_ms);
  if (rounded < 1) return;  // under half a millisecond: no usable sample
  // Samples at or above the uint32 maximum saturate to UINT32_MAX, so the cast never sees an
  // out-of-range double.
  std::uint32_t value = rounded >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(rounded);

  optimized_history.push(value);

  // Several status requests may record at once: the average is one read-modify-write.
  std::uint32_t previous = relay.load();
  std::uint32_t next = 0;
  do {
    // The first sample (previous 0) is taken as is. Otherwise, for previous 50 and value 40, (350
    // + 120) / 10 gives 47. When another thread wins the race, compare_exchange_weak reloads
    // previous and the average is recomputed from its value.
    next = previous == 0 ? value
                         : static_cast<std::uint32_t>((7ULL * previous + 3ULL * value) / 10ULL);
  } while (!relay.compare_exchange_weak(previous, next));

  std::uint32_t base = baseline.load();
  // For baseline 60 and relay 47, (13 × 100) / 60 gives 21 percent. When relay is not below the
  // baseline, gain keeps its last value.
  if (next != 0 && base > next) gain.store(static_cast<std::uint32_t>((std::uint64_t{base} - next) * 100 / base));
}

MetricsSnapshot MetricsStore::snapshot() const {
  MetricsSnapshot s;
  s.relay = relay.load();
  s.baseline = baseline.load();
  s.local = local.load();
  s.provider = provider.load();
  s.ixptt = ixptt.load();
  s.gateway_ip = gateway_ip();
  s.provider_ip = provider_ip();
  s.gain = gain.load();
  s.jitter = jitter.load();
  s.loss = loss.load();
  s.baseline_history = baseline_history.values();
  s.optimized_history = optimized_history.values();
  return s;
}

}  // namespace kestrune::desktop
