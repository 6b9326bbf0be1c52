#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/socket_address.h"
#include "proto/fec.h"
#include "proto/handshake.h"
#include "proto/packet.h"
#include "proto/replay.h"

namespace kestrune::relay {

using base::SocketAddress;
using SteadyTime = std::chrono::steady_clock::time_point;

// Where a client can be reached: directly, or through the peer relay that carried its packet.
struct Route {
  SocketAddress client;
  std::optional<SocketAddress> via_peer;
  friend bool operator==(const Route&, const Route&) = default;
};

// The driver's owner of a session's outbound socket and the task that reads it. The session
// holds the only long-lived reference; dropping the last one closes the socket and ends the task.
class OutboundLink {
 public:
  virtual ~OutboundLink() = default;
  // Descriptor to send game datagrams from; stays open while a reference is held.
  virtual int native_handle() const noexcept = 0;
};

inline constexpr std::size_t kMaxRoutes = 4;
inline constexpr std::size_t kMaxSecondaries = 1024;

// Routes a client used, oldest first, without a heap allocation.
class RouteList {
 public:
  std::span<const Route> view() const noexcept { return {routes_.data(), count_}; }
  std::size_t size() const noexcept { return count_; }
  bool contains(const Route& r) const noexcept;
  // Appends an unknown route, dropping the oldest when the list is full.
  void touch(const Route& r) noexcept;

 private:
  std::array<Route, kMaxRoutes> routes_{};
  std::uint8_t count_ = 0;
};

// Secondary sessions opened under a session, oldest first. Allocated at the first one, so the
// common session without secondaries stays small.
struct SecondaryIds {
  std::deque<std::uint32_t> order;
  std::unordered_set<std::uint32_t> members;
};

struct CachedHandshake {
  std::vector<std::uint8_t> init;  // the accepted HandshakeInit datagram as received
  std::array<std::uint8_t, proto::kHandshakeLen> response{};
};

struct Session {
  explicit Session(std::uint32_t session_id, SteadyTime now) : last_activity(now), id(session_id) {}

  RouteList routes;
  proto::FecDecoder fec_decoder;
  proto::FecEncoder fec_encoder;
  std::unique_ptr<SecondaryIds> secondary_ids;
  std::unique_ptr<CachedHandshake> cached_handshake;
  SteadyTime last_activity;
  std::optional<SocketAddress> bound_target;
  proto::ReplayWindow replay_window;
  proto::Key key{};
  std::uint64_t next_seq = 1;
  std::shared_ptr<OutboundLink> outbound;  // socket and task together
  std::uint32_t id;
  // The session a secondary was opened under; only that one may re-key it by another open.
  std::optional<std::uint32_t> primary;
  bool return_fec = false;

  std::size_t secondary_count() const noexcept { return secondary_ids ? secondary_ids->members.size() : 0; }
  void touch(const Route& route, SteadyTime now) noexcept {
    routes.touch(route);
    last_activity = now;
  }
};

// The sessions of the relay behind its one lock. Sections under the lock do no I/O, no
// handshake arithmetic and no packet decoding; records removed under it are destroyed after it
// is released, since closing their sockets is a system call.
class SessionTable {
 public:
  using Map = std::unordered_map<std::uint32_t, Session>;

  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard guard(mutex_);
    return f(map_);
  }
  std::size_t size() {
    return locked([](Map& m) { return m.size(); });
  }

 private:
  std::mutex mutex_;
  Map map_;
};

}  // namespace kestrune::relay

template <>
struct fmt::formatter<kestrune::relay::Route> : fmt::formatter<std::string_view> {
  auto format(const kestrune::relay::Route& r, fmt::format_context& ctx) const {
    if (!r.via_peer) return fmt::formatter<std::string_view>::format(kestrune::base::format_socket_address(r.client), ctx);
    const auto text = fmt::format("{} via peer {}", r.client, *r.via_peer);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
