// Drives the relay's client-packet path with scripts of datagrams: raw bytes, packets tagged
// with a live session's key (so the fuzzer gets past authentication), relay-to-relay packets,
// game datagrams and the passing of time. Checks that nothing grows past its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto table = std::make_shared<relay::SessionTable>();
  proto::Key unknown{};
  unknown.fill(0xEE);
  relay::ForwarderCore core(table, relay::ForwarderKeys{fuzz::kFuzzKey, unknown, kPeer}, 60s);
  // One established session whose key the fuzzer knows.
  table->locked([](relay::SessionTable::Map& m) {
    auto& s = m.try_emplace(1, 1, relay::SteadyTime{}).first->second;
    s.key = fuzz::kFuzzKey;
    s.touch(relay::Route{kClient, std::nullopt}, relay::SteadyTime{});
  });

  relay::Now now{kWall, relay::SteadyTime{} + 1s};
  relay::DatagramActions out;
  relay::ReturnActions ret;
  std::vector<std::uint8_t> packet(proto::kMaxPeerPacketLen + 2);

  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t op = data[pos];
    const std::size_t len = std::min<std::size_t>(base::load_be16(data + pos + 1), size - pos - 3);
    const std::span<const std::uint8_t> arg(data + pos + 3, len);
    pos += 3 + len;
    const auto source = base::SocketAddress::v4({198, 18, 0, 2}, static_cast<std::uint16_t>(40000 + (op >> 4)));

    switch (op % 5) {
      case 0:  // anything at all
        core.handle_datagram(arg, source, now, out);
        break;
      case 1: {  // flags, seq, time skew, target, payload; tagged with a live session's key
        if (arg.size() < 18) break;
        const auto session = pick(*table, arg[0]);
        if (!session) break;
        const std::uint16_t flags = base::load_be16(arg.data() + 1);
        const std::uint64_t seq = base::load_be32(arg.data() + 3);
        const auto skew = static_cast<std::int8_t>(arg[7]);
        const std::uint64_t ts = now.wall_us + static_cast<std::uint64_t>(static_cast<std::int64_t>(skew) * 100'000);
        const auto target = proto::target_of6(std::span<const std::uint8_t, 6>(arg.data() + 8, 6));
        const auto payload = arg.subspan(14).first(std::min<std::size_t>(arg.size() - 14, proto::kMaxPayloadLen));
        const auto n = proto::encode_packet(session->second, session->first, seq, ts, flags, target, payload, packet);
        if (!n) break;
        core.handle_datagram(std::span(packet).first(*n), source, now, out);
        break;
      }
      case 2: {  // a relay-to-relay packet with the right link key
        if (arg.empty()) break;
        const auto n = proto::encode_peer_packet(core.peer_link_key(), arg[0] & 3, kClient, arg.subspan(1), packet);
        if (n) core.handle_datagram(std::span(packet).first(*n), kPeer, now, out);
        break;
      }
      case 3: {  // the game server answers a session
        if (arg.empty()) break;
        if (const auto session = pick(*table, arg[0])) core.on_game_datagram(session->first, arg.subspan(1), kGame, now, ret);
        break;
      }
      case 4:  // time passes
        now.mono += std::chrono::seconds(arg.empty() ? 1 : arg[0]);
        now.wall_us += (arg.empty() ? 1 : arg[0]) * 1'000'000ull;
        core.sweep(now.mono);
        break;
    }
    check_bounds(*table, out);
    // What the driver would do with a first forward.
    if (out.needs_outbound) core.attach_outbound(out.session_id, nullptr);
  }
  return 0;
}
