#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "proto/fec.h"

using namespace kestrune;

// The input is a script of records: [kind][seq lo][len hi][len lo][bytes...]. Kind bit 0 picks
// data or parity; the decoder must stay within its bounds whatever the script does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  proto::FecDecoder dec;
  std::size_t i = 0;
  while (i + 4 <= size) {
    const std::uint8_t kind = data[i];
    const std::uint64_t seq = data[i + 1];
    std::size_t len = base::load_be16(data + i + 2) % 1500;
    i += 4;
    if (len > size - i) len = size - i;
    const std::span<const std::uint8_t> bytes(data + i, len);
    i += len;
    std::optional<proto::FecRebuilt> r;
    if (kind & 1) {
      r = dec.on_parity(bytes);
    } else {
      proto::Target6 t{};
      for (std::size_t k = 0; k < 6 && k < len; ++k) t[k] = bytes[k];
      r = dec.on_data(seq, t, bytes);
    }
    if (r && r->payload.size() > 1500) std::abort();
    if (dec.stored_packets() > proto::kFecStoreEntries || dec.queued_blocks() > proto::kFecQueueBlocks) std::abort();
  }
  return 0;
}
