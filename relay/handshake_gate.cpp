/*
 * Rate-limits handshake requests with token buckets: admit hashes the sender's address, salted per
 * process, into a fixed bucket table, then under one mutex needs a whole token there and in one
 * relay-wide bucket.
 */
#include "relay/handshake_gate.h"

#include <algorithm>

#include "base/random.h"

namespace kestrune::relay {

HandshakeGate::HandshakeGate(TokenRate per_source, TokenRate relay, std::size_t source_slots)
    : per_source_(per_source), relay_rate_(relay), salt_(0), sources_(std::max<std::size_t>(source_slots, 1)) {
  // Unknown to senders, so they cannot aim their addresses at another client's bucket.
  std::array<std::uint8_t, 8> salt{};
  base::random_bytes(salt, "Failed to get system randomness for server key");
  for (const auto b : salt) salt_ = (salt_ << 8) | b;
}

bool HandshakeGate::Bucket::has_token(const TokenRate& rate, Time now) noexcept {
  // An unused bucket starts full. Later calls refill by elapsed time, capped at burst: with burst
  // 5, 2 per second and 0.5 tokens, 1.5 s later gives min(5, 0.5 + 3) = 3.5.
  if (!used) {
    used = true;
    tokens = rate.burst;
  } else if (now > last) {
    const double elapsed = std::chrono::duration<double>(now - last).count();
    tokens = std::min(rate.burst, tokens + elapsed * rate.per_second);
  }
  // A clock reading earlier than last never moves last back.
  last = std::max(last, now);
  // Only tests for a token; admit does the taking.
  return tokens >= 1.0;
}

std::size_t HandshakeGate::slot_of(const base::SocketAddress& source) const noexcept {
  std::uint64_t h = salt_ ^ (source.is_v4() ? 4 : 6);
  const std::size_t n = source.is_v4() ? 4 : 8;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ source.addr[i]) * 0x100000001B3ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h % sources_.size());
}

HandshakeGate::Verdict HandshakeGate::admit(const base::SocketAddress& source, Time now) {
  const std::size_t slot = slot_of(source);
  std::lock_guard guard(mutex_);
  Bucket& mine = sources_[slot];
  if (!mine.has_token(per_source_, now)) return Verdict::SourceOverLimit;
  if (!relay_.has_token(relay_rate_, now)) return Verdict::RelayOverLimit;
  // Both buckets are debited only after both checks pass, so a refusal by either takes nothing.
  mine.tokens -= 1.0;
  relay_.tokens -= 1.0;
  return Verdict::Admitted;
}

}  // namespace kestrune::relay
