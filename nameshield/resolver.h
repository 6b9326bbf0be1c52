#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "nameshield/cache.h"
#include "nameshield/codec.h"

namespace kestrune::nameshield {

using base::SocketAddress;

struct ResolverError {
  enum class Kind : std::uint8_t { Io, Protocol, AllUpstreamsFailed };
  Kind kind;
  std::string io_message;  // Io: the system's error text
  DnsError dns{DnsError::Kind::InvalidQname};  // Protocol

  static ResolverError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static ResolverError protocol(DnsError e) { return {Kind::Protocol, {}, e}; }
  static ResolverError all_upstreams_failed() { return {Kind::AllUpstreamsFailed}; }
};
std::string to_string(const ResolverError& e);

using ResolveResult = tl::expected<std::vector<std::uint8_t>, ResolverError>;

inline constexpr std::chrono::nanoseconds kUpstreamTimeout = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
inline constexpr auto kMinTtl = std::chrono::seconds(5);
inline constexpr auto kMaxTtl = std::chrono::seconds(86'400);
inline constexpr auto kNoAnswerTtl = std::chrono::seconds(60);
inline constexpr std::uint32_t kProbeFailedMs = 9999;

// Upstream resolutions (races, their address probes and background refreshes) running at once;
// beyond it uncached queries get SERVFAIL. Each resolution holds one socket per upstream, or one
// per probed address, for up to the upstream timeout: with the usual 7 to 9 upstreams that is at
// most 48 x 9 = 432 descriptors, under half of the common 1024 limit, which leaves the daemon
// that embeds the forwarder room for its control socket, tunnel sockets, TUN device and the
// pipes of its commands. 48 misses in flight is well above what a desktop's bursts need, since
// queries for a name already in flight wait for that resolution instead of starting their own.
inline constexpr std::size_t kDefaultMaxResolutions = 48;
// Addresses of one answer probed at once: a forged answer may list a hundred.
inline constexpr std::size_t kMaxProbedAddresses = 8;

// The public resolvers raced after the system's own.
std::vector<SocketAddress> public_upstreams();

// Name servers of the system's resolver files, without local stubs. Files that cannot be read
// are skipped.
std::vector<SocketAddress> system_upstreams();
std::vector<SocketAddress> system_upstreams(std::span<const std::string> files);

// True when the answer points a public name at a private or local IPv4 address.
bool is_rebinding_answer(std::string_view name, std::span<const DnsRecord> records);

// The TCP connects that choose among several addresses of one name: the first port with its
// limit, then the second. Tests point them at loopback listeners or turn probing off.
struct ProbeSettings {
  std::uint16_t first_port = 443;
  std::chrono::milliseconds first_timeout{40};
  std::uint16_t second_port = 80;
  std::chrono::milliseconds second_timeout{30};
};

struct ResolverOptions {
  std::vector<SocketAddress> upstreams;
  std::chrono::nanoseconds timeout = kUpstreamTimeout;
  bool block_aaaa = true;
  std::optional<ProbeSettings> probe = ProbeSettings{};  // nothing: keep the upstream's order
  std::size_t cache_capacity = DnsCache::kDefaultCapacity;
  std::size_t max_resolutions = kDefaultMaxResolutions;
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

// Turns one client query into one response: from the cache, or from the fastest usable answer
// of all upstreams asked at once. Shared by every query task of a forwarder; resolve() runs
// concurrently on any executor of a multi-threaded context.
class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  // The system's name servers followed by the public resolvers.
  static std::shared_ptr<Resolver> create();
  static std::shared_ptr<Resolver> create(ResolverOptions options);

  asio::awaitable<ResolveResult> resolve(std::vector<std::uint8_t> query);

  // What resolve() would answer when that needs no upstream, no task and no wait: the empty
  // AAAA answer or a fresh cache entry. Written into `out` (its storage is reused); false when
  // the query must go through resolve().
  bool answer_at_once(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& out) const;

  const std::vector<SocketAddress>& upstreams() const noexcept { return options_.upstreams; }
  const DnsCache& cache() const noexcept { return cache_; }

  // Whole milliseconds until a TCP connection to `address` succeeds, or kProbeFailedMs.
  static asio::awaitable<std::uint32_t> probe_address(std::array<std::uint8_t, 4> address, ProbeSettings settings);

 private:
  struct Flight;
  class FlightLead;

  explicit Resolver(ResolverOptions options);

  // Leadership of a new resolution of `key`, when none is in flight and the limit allows one.
  std::optional<FlightLead> try_lead(const CacheKey& key);
  // Logs, at most every few seconds, that queries are being shed.
  void note_refused();

  static asio::awaitable<void> refresh(std::shared_ptr<Resolver> self, FlightLead lead, CacheKey key,
                                       std::vector<std::uint8_t> query);
  std::chrono::steady_clock::time_point now() const;

  ResolverOptions options_;
  DnsCache cache_;

  // Resolutions in flight by key, and how many there are (refreshes included). Queries for a key
  // in flight wait for its result instead of racing the upstreams again.
  std::mutex flights_mutex_;
  std::unordered_map<CacheKey, std::shared_ptr<Flight>, CacheKeyHash> flights_;
  std::size_t refused_unreported_ = 0;
  std::chrono::steady_clock::time_point last_refusal_report_{};
};

}  // namespace kestrune::nameshield

template <>
struct fmt::formatter<kestrune::nameshield::ResolverError> : fmt::formatter<std::string_view> {
  auto format(const kestrune::nameshield::ResolverError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::nameshield::to_string(e), ctx);
  }
};
