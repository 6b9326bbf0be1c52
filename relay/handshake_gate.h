#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/socket_address.h"

namespace kestrune::relay {

struct TokenRate {
  double per_second = 0;
  double burst = 0;
};

// Admission in front of the handshake arithmetic, which anyone can ask for before anything is
// authenticated: a token bucket per source address and one for the whole relay. Sources share
// a fixed table of buckets by a salted hash of their address (IPv4 address, IPv6 /64, ports
// ignored), so a flood from many addresses costs no memory; sources that collide share a
// bucket, which only makes them stricter.
class HandshakeGate {
 public:
  using Time = std::chrono::steady_clock::time_point;
  enum class Verdict : std::uint8_t { Admitted, SourceOverLimit, RelayOverLimit };

  HandshakeGate(TokenRate per_source, TokenRate relay, std::size_t source_slots = 4096);

  // Takes one token from the source's bucket and one from the relay's, or none.
  Verdict admit(const base::SocketAddress& source, Time now);

 private:
  struct Bucket {
    double tokens = 0;
    Time last{};
    bool used = false;
    bool has_token(const TokenRate& rate, Time now) noexcept;
  };
  std::size_t slot_of(const base::SocketAddress& source) const noexcept;

  TokenRate per_source_;
  TokenRate relay_rate_;
  std::uint64_t salt_;
  std::mutex mutex_;
  std::vector<Bucket> sources_;
  Bucket relay_;
};

}  // namespace kestrune::relay
