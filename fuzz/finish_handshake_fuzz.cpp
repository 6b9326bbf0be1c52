#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_keys.h"
#include "proto/handshake.h"
#include "proto/x25519.h"

using namespace kestrune;

// The initiator is built against a fixed relay key; the input plays the relay's answer. The
// first four bytes of a seed's session id match session 7, as in the corpus.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto relay_public = proto::x25519_public(fuzz::kFuzzKey);
  std::vector<std::uint8_t> init_wire(proto::kHandshakeLen);
  auto init = proto::begin_handshake(relay_public, 7, init_wire);
  if (!init) std::abort();
  auto k = proto::finish_handshake(*init, std::span<const std::uint8_t>(data, size));
  // The nonce is fresh for every run, so an input can only succeed by chance of 2^-128.
  if (k) std::abort();
  return 0;
}
