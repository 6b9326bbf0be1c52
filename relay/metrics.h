#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::relay {

// Why a HandshakeInit got no answer.
enum class HandshakeRefusal : std::uint8_t { BadTag, LowOrderKey, Malformed, RateLimited, SessionCap, kCount };
// Why a datagram that reached the relay was not carried on.
enum class Drop : std::uint8_t { Authentication, Replay, TargetNotPublic, ForeignSource, Oversized, NoSession, kCount };
enum class Direction : std::uint8_t { ClientToGame, GameToClient, PeerIn, PeerOut, kCount };

template <class E>
inline constexpr std::size_t kCountOf = static_cast<std::size_t>(E::kCount);

// Plain sums of every counter, as a scrape reports them.
struct CounterValues {
  std::uint64_t handshakes_answered = 0;
  std::array<std::uint64_t, kCountOf<HandshakeRefusal>> handshakes_refused{};
  std::array<std::uint64_t, kCountOf<Direction>> datagrams{};
  std::array<std::uint64_t, kCountOf<Direction>> bytes{};
  std::array<std::uint64_t, kCountOf<Drop>> drops{};
  std::uint64_t parity_groups = 0;
  std::uint64_t rebuilt = 0;
};

// The forwarding counters. Every thread adds to a block of its own (its own cache lines), so
// counting costs an uncontended relaxed add; a scrape sums the blocks without any lock.
class RelayCounters {
 public:
  void handshake_answered() noexcept { add(local().handshakes_answered, 1); }
  void refused(HandshakeRefusal r) noexcept { add(local().handshakes_refused[index(r)], 1); }
  void carried(Direction d, std::size_t bytes) noexcept {
    auto& b = local();
    add(b.datagrams[index(d)], 1);
    add(b.bytes[index(d)], bytes);
  }
  void dropped(Drop d) noexcept { add(local().drops[index(d)], 1); }
  void parity_group() noexcept { add(local().parity_groups, 1); }
  void rebuilt() noexcept { add(local().rebuilt, 1); }

  // Sessions by kind; changed under the session table's lock, read without it.
  void sessions_changed(long primary_delta, long secondary_delta) noexcept {
    primary_sessions_.fetch_add(primary_delta, std::memory_order_relaxed);
    secondary_sessions_.fetch_add(secondary_delta, std::memory_order_relaxed);
  }
  long primary_sessions() const noexcept { return primary_sessions_.load(std::memory_order_relaxed); }
  long secondary_sessions() const noexcept { return secondary_sessions_.load(std::memory_order_relaxed); }

  CounterValues sum() const noexcept;

 private:
  using Cell = std::atomic<std::uint64_t>;
  struct alignas(64) Block {
    Cell handshakes_answered{0};
    std::array<Cell, kCountOf<HandshakeRefusal>> handshakes_refused{};
    std::array<Cell, kCountOf<Direction>> datagrams{};
    std::array<Cell, kCountOf<Direction>> bytes{};
    std::array<Cell, kCountOf<Drop>> drops{};
    Cell parity_groups{0};
    Cell rebuilt{0};
  };
  // More blocks than the relay has threads on any ordinary machine; threads beyond share.
  static constexpr std::size_t kBlocks = 64;

  template <class E>
  static constexpr std::size_t index(E e) noexcept {
    return static_cast<std::size_t>(e);
  }
  // Only the owning thread writes a block (threads beyond kBlocks share one, which the atomic
  // add keeps correct), so a relaxed load and store would do; fetch_add costs the same here.
  static void add(Cell& c, std::uint64_t n) noexcept { c.fetch_add(n, std::memory_order_relaxed); }
  Block& local() noexcept;

  std::array<Block, kBlocks> blocks_{};
  std::atomic<long> primary_sessions_{0};
  std::atomic<long> secondary_sessions_{0};
};

// What /proc/self says about the process.
struct ProcessStats {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;
  double start_time_seconds = 0;
};

// Fields of /proc/<pid>/stat: user and system time and start time in clock ticks (the name in
// parentheses may itself hold spaces and parentheses).
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t starttime_ticks = 0;
  std::uint64_t rss_pages = 0;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The `btime` line of /proc/stat: boot time, seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat_text);
ProcessStats read_process_stats();

// Writes the text exposition format (version 0.0.4): a family's HELP and TYPE lines, then its
// samples.
class Exposition {
 public:
  enum class Type : std::uint8_t { Counter, Gauge };
  void family(std::string_view name, std::string_view help, Type type);
  // `labels`: name/value pairs; values are escaped here.
  void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              double value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  const std::string& text() const noexcept { return out_; }

 private:
  std::string out_;
};

// Label values: backslash, double quote and line feed escaped. HELP text: backslash and line feed.
std::string escape_label_value(std::string_view v);
std::string escape_help(std::string_view v);
// Numbers as the format writes them: integers without a fraction, +Inf/-Inf/NaN spelled out.
std::string format_sample_value(double v);

std::string_view label_of(HandshakeRefusal r) noexcept;
std::string_view label_of(Drop d) noexcept;
std::string_view label_of(Direction d) noexcept;

// The whole scrape.
std::string render_metrics(const CounterValues& c, long primary_sessions, long secondary_sessions,
                           const ProcessStats& process, std::string_view version);

// The scrape endpoint's reading of a request head.
enum class MetricsRequest : std::uint8_t { Metrics, NotFound, MethodNotAllowed, BadRequest };
inline constexpr std::size_t kMaxRequestHead = 8192;
// The end of the head ("\r\n\r\n", or "\n\n" from a lenient client) in `buffer`, if it is there.
std::optional<std::size_t> request_head_end(std::string_view buffer) noexcept;
MetricsRequest classify_request(std::string_view head) noexcept;

}  // namespace kestrune::relay
