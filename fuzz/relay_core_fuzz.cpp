// Drives the relay's client-packet path with scripts of datagrams: raw bytes, packets tagged
// with a live session's key (so the fuzzer gets past authentication), relay-to-relay packets,
// game datagrams, the passing of time, and receive batches whose tags are computed ahead.
// Checks that nothing grows past its bound, and that a second core fed the same script one
// datagram at a time, without precomputed tags, asks for exactly the same sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzz_keys.h"
#include "relay/forwarder_core.h"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kWall = 1'700'000'000'000'000;

const base::SocketAddress kClient = base::SocketAddress::v4({198, 18, 0, 2}, 40000);
const base::SocketAddress kPeer = base::SocketAddress::v4({198, 18, 4, 2}, 443);
const base::SocketAddress kGame = base::SocketAddress::v4({198, 18, 3, 2}, 9000);

void check_bounds(relay::SessionTable& table, const relay::DatagramActions& out) {
  if (out.send_count > relay::DatagramActions::kMaxSends) std::abort();
  for (const auto& s : out.view()) {
    if (s.bytes.size() > proto::kMaxPeerPacketLen) std::abort();
  }
  table.locked([](relay::SessionTable::Map& m) {
    for (const auto& [id, s] : m) {
      if (s.routes.size() > relay::kMaxRoutes || s.secondary_count() > relay::kMaxSecondaries) std::abort();
      if (s.fec_decoder.stored_packets() > proto::kFecStoreEntries) std::abort();
      if (s.fec_decoder.queued_blocks() > proto::kFecQueueBlocks) std::abort();
      if (s.secondary_ids && s.secondary_ids->order.size() != s.secondary_ids->members.size()) std::abort();
    }
  });
}

// The id and key of the n-th live session (in table order).
std::optional<std::pair<std::uint32_t, proto::Key>> pick(relay::SessionTable& table, std::uint8_t n) {
  return table.locked([&](relay::SessionTable::Map& m) -> std::optional<std::pair<std::uint32_t, proto::Key>> {
    if (m.empty()) return std::nullopt;
    auto it = m.begin();
    std::advance(it, n % m.size());
    return std::pair{it->first, it->second.key};
  });
}

void expect_same(const relay::DatagramActions& a, const relay::DatagramActions& b) {
  if (a.send_count != b.send_count || a.needs_outbound != b.needs_outbound) std::abort();
  for (std::size_t i = 0; i < a.send_count; ++i) {
    const auto& x = a.sends[i];
    const auto& y = b.sends[i];
    if (x.kind != y.kind || x.to != y.to || x.bytes.size() != y.bytes.size()) std::abort();
    if (!x.bytes.empty() && std::memcmp(x.bytes.data(), y.bytes.data(), x.bytes.size()) != 0) std::abort();
  }
}

// Builds a data packet of a live session from fuzzer bytes: flags, seq, time skew, target, payload.
std::optional<std::size_t> tagged_packet(relay::SessionTable& table, std::span<const std::uint8_t> arg,
                                         std::uint64_t wall_us, std::span<std::uint8_t> packet) {
  if (arg.size() < 18) return std::nullopt;
  const auto session = pick(table, arg[0]);
  if (!session) return std::nullopt;
  const std::uint16_t flags = base::load_be16(arg.data() + 1);
  const std::uint64_t seq = base::load_be32(arg.data() + 3);
  const auto skew = static_cast<std::int8_t>(arg[7]);
  const std::uint64_t ts = wall_us + static_cast<std::uint64_t>(static_cast<std::int64_t>(skew) * 100'000);
  const auto target = proto::target_of6(std::span<const std::uint8_t, 6>(arg.data() + 8, 6));
  const auto payload = arg.subspan(14).first(std::min<std::size_t>(arg.size() - 14, proto::kMaxPayloadLen));
  const auto n = proto::encode_packet(session->second, session->first, seq, ts, flags, target, payload, packet);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  proto::Key unknown{};
  unknown.fill(0xEE);
  auto make_table = [] {
    auto t = std::make_shared<relay::SessionTable>();
    // One established session whose key the fuzzer knows.
    t->locked([](relay::SessionTable::Map& m) {
      auto& s = m.try_emplace(1, 1, relay::SteadyTime{}).first->second;
      s.key = fuzz::kFuzzKey;
      s.touch(relay::Route{kClient, std::nullopt}, relay::SteadyTime{});
    });
    return t;
  };
  auto table = make_table();
  auto twin_table = make_table();
  // Admission limits draw a random salt per core, so they are opened wide: the twins must agree.
  relay::ForwarderLimits open_limits;
  open_limits.handshakes_per_source = {1e9, 1e9};
  open_limits.handshakes_per_relay = {1e9, 1e9};
  relay::ForwarderCore core(table, relay::ForwarderKeys{fuzz::kFuzzKey, unknown, kPeer}, 60s, open_limits);
  relay::ForwarderCore twin(twin_table, relay::ForwarderKeys{fuzz::kFuzzKey, unknown, kPeer}, 60s, open_limits);

  relay::Now now{kWall, relay::SteadyTime{} + 1s};
  relay::DatagramActions out, twin_out;
  relay::ReturnActions ret, twin_ret;
  std::vector<std::uint8_t> packet(proto::kMaxPeerPacketLen + 2);
  constexpr std::size_t kBatch = 8;
  std::vector<std::vector<std::uint8_t>> batch(kBatch, std::vector<std::uint8_t>(proto::kMaxPacketLen));

  // Both cores take the same datagram; `pre` only on the first.
  auto both = [&](std::span<const std::uint8_t> d, const base::SocketAddress& from, const relay::PrecomputedTag* pre) {
    out.reset();
    twin_out.reset();
    core.handle_datagram(d, from, now, out, pre);
    twin.handle_datagram(d, from, now, twin_out);
    expect_same(out, twin_out);
    check_bounds(*table, out);
    // What the driver would do with a first forward.
    if (out.needs_outbound) core.attach_outbound(out.session_id, nullptr);
    if (twin_out.needs_outbound) twin.attach_outbound(twin_out.session_id, nullptr);
  };

  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t op = data[pos];
    const std::size_t len = std::min<std::size_t>(base::load_be16(data + pos + 1), size - pos - 3);
    const std::span<const std::uint8_t> arg(data + pos + 3, len);
    pos += 3 + len;
    const auto source = base::SocketAddress::v4({198, 18, 0, 2}, static_cast<std::uint16_t>(40000 + (op >> 4)));

    switch (op % 6) {
      case 0:  // anything at all
        both(arg, source, nullptr);
        break;
      case 1:  // tagged with a live session's key
        if (const auto n = tagged_packet(*table, arg, now.wall_us, packet)) both(std::span(packet).first(*n), source, nullptr);
        break;
      case 2: {  // a relay-to-relay packet with the right link key
        if (arg.empty()) break;
        const auto n = proto::encode_peer_packet(core.peer_link_key(), arg[0] & 3, kClient, arg.subspan(1), packet);
        if (n) both(std::span(packet).first(*n), kPeer, nullptr);
        break;
      }
      case 3: {  // the game server answers a session
        if (arg.empty()) break;
        if (const auto session = pick(*table, arg[0])) {
          const bool a = core.on_game_datagram(session->first, arg.subspan(1), kGame, now, ret);
          const bool b = twin.on_game_datagram(session->first, arg.subspan(1), kGame, now, twin_ret);
          if (a != b) std::abort();
        }
        break;
      }
      case 4:  // time passes
        now.mono += std::chrono::seconds(arg.empty() ? 1 : arg[0]);
        now.wall_us += (arg.empty() ? 1 : arg[0]) * 1'000'000ull;
        if (core.sweep(now.mono) != twin.sweep(now.mono)) std::abort();
        break;
      case 5: {  // a receive batch: slices of 24 bytes, each a tagged packet (or raw when it fails)
        std::array<std::span<const std::uint8_t>, kBatch> views;
        std::size_t count = 0;
        for (std::size_t off = 0; off + 18 <= arg.size() && count < kBatch; off += 24, ++count) {
          const auto slice = arg.subspan(off, std::min<std::size_t>(24, arg.size() - off));
          const auto n = tagged_packet(*table, slice, now.wall_us, batch[count]);
          views[count] = n ? std::span<const std::uint8_t>(batch[count]).first(*n) : slice;
        }
        std::array<relay::PrecomputedTag, kBatch> pre{};
        core.precompute_tags(std::span(views).first(count), std::span(pre).first(count));
        for (std::size_t i = 0; i < count; ++i) both(views[i], source, &pre[i]);
        break;
      }
    }
  }
  return 0;
}
