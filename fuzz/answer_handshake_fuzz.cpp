/*
 * Feeds arbitrary bytes as a handshake opening to answer_handshake under the fixed fuzz key,
 * writing into a buffer exactly one handshake long.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_keys.h"
#include "proto/handshake.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(proto::kHandshakeLen);
  auto a = proto::answer_handshake(fuzz::kFuzzKey, std::span<const std::uint8_t>(data, size), out);
  // An accepted opening must fill that whole buffer, not part of it.
  if (a && a->response_len != proto::kHandshakeLen) std::abort();
  return 0;
}
