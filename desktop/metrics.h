#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::desktop {

// A chart shows at most this many samples, oldest first.
inline constexpr std::size_t kHistoryLength = 20;

// Bounded sample queue: the 21st value pushes the oldest out.
class History {
 public:
  void push(std::uint32_t value);
  std::vector<std::uint32_t> values() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::uint32_t> values_;
};

// A copy of every cell, taken without a common lock (each cell is read on its own).
struct MetricsSnapshot {
  std::uint32_t relay = 0;
  std::uint32_t baseline = 0;
  std::uint32_t local = 0;
  std::uint32_t provider = 0;
  std::uint32_t ixptt = 0;
  std::optional<std::string> gateway_ip;
  std::optional<std::string> provider_ip;
  std::uint32_t gain = 0;
  std::uint32_t jitter = 0;
  float loss = 0;
  std::vector<std::uint32_t> baseline_history;
  std::vector<std::uint32_t> optimized_history;
};

// Latency figures shared by the prober, the monitor loop and the HTTP handlers (held by a
// shared_ptr). Each cell is updated by one atomic store; the address strings and the
// histories have their own mutexes, held only to copy or append.
class MetricsStore {
 public:
  std::atomic<std::uint32_t> relay{0};     // smoothed tunnel latency, ms (0 = unknown)
  std::atomic<std::uint32_t> baseline{0};  // probe host without the tunnel, ms (0 = unknown)
  std::atomic<std::uint32_t> local{0};     // default gateway, ms
  std::atomic<std::uint32_t> provider{0};  // provider hop, ms
  std::atomic<std::uint32_t> ixptt{0};     // exchange-point hop, ms (0 = unknown)
  std::atomic<std::uint32_t> gain{0};      // percent improvement of relay over baseline
  std::atomic<std::uint32_t> jitter{0};    // ms
  std::atomic<float> loss{0};              // percent over the recent probe outcomes

  History baseline_history;
  History optimized_history;

  void set_gateway_ip(std::optional<std::string> ip);
  std::optional<std::string> gateway_ip() const;
  void set_provider_ip(std::optional<std::string> ip);
  std::optional<std::string> provider_ip() const;

  // Feeds the best tunnel RTT the daemon reported (ms): a moving average that weights the
  // new sample 30 %, then the gain over the baseline. The rounded sample itself goes into
  // the optimized history, so the chart shows what the tunnel measured, not the average.
  void record_optimized(double rtt_ms);

  MetricsSnapshot snapshot() const;

 private:
  mutable std::mutex gateway_mutex_;
  std::optional<std::string> gateway_ip_;
  mutable std::mutex provider_mutex_;
  std::optional<std::string> provider_ip_;
};

}  // namespace kestrune::desktop
