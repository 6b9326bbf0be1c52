#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_keys.h"
#include "proto/packet.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = proto::decode_peer_packet(fuzz::kFuzzKey, std::span<const std::uint8_t>(data, size));
  if (!d) return 0;
  if (d->kind != proto::PEER_KIND_TO_EGRESS && d->kind != proto::PEER_KIND_TO_CLIENT) std::abort();
  if (d->payload.size() != size - proto::kPeerHeaderLen) std::abort();
  // The carried data packet is parsed next by the relay; it must survive that too.
  (void)proto::decode_packet(fuzz::kFuzzKey, d->payload);
  return 0;
}
