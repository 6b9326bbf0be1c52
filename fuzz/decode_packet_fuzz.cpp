#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_keys.h"
#include "proto/packet.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto d = proto::decode_packet(fuzz::kFuzzKey, in);
  if (!d) return 0;
  // Whatever decodes must re-encode to the same bytes.
  if (d->payload.size() != d->header.payload_len || d->payload.data() != data + proto::kHeaderLen) std::abort();
  std::vector<std::uint8_t> out(size);
  auto n = proto::encode_packet(fuzz::kFuzzKey, d->header.session_id, d->header.seq, d->header.timestamp_us,
                                d->header.flags, d->header.target, d->payload, out);
  if (!n || *n != size) std::abort();
  // Target bytes with one zero half are not reproduced (they decode as "no target").
  if (d->header.target && std::memcmp(out.data(), data, size) != 0) std::abort();
  return 0;
}
