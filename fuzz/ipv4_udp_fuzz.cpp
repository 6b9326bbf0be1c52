// The interceptor's IPv4/UDP parser on arbitrary device packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "client/interceptor.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto view = client::parse_ipv4_udp(in);
  if (!view) return 0;
  // The payload must be a view inside the input, never starting before it or ending past it.
  if (view->payload.data() < data || view->payload.data() + view->payload.size() > data + size) std::abort();
  // The answer the interceptor would build for this datagram parses back to the reverse path.
  std::vector<std::uint8_t> answer(client::kIpv4UdpHeaderLen + view->payload.size());
  // Source and destination are swapped, as in a reply; the buffer holds one header plus the
  // payload, and n is the length built.
  const auto n = client::build_ipv4_udp(view->payload, view->destination, view->source, answer);
  const auto back = client::parse_ipv4_udp(std::span<const std::uint8_t>(answer.data(), n));
  if (!back || back->source != view->destination || back->destination != view->source) std::abort();
  // The memcmp is skipped for an empty payload, where there are no bytes to compare.
  if (back->payload.size() != view->payload.size() ||
      (!view->payload.empty() && std::memcmp(back->payload.data(), view->payload.data(), view->payload.size()) != 0)) {
    std::abort();
  }
  // A valid IPv4 header sums to zero with its stored checksum included, so this checks the
  // checksum field the builder wrote.
  if (client::ipv4_header_checksum(std::span<const std::uint8_t>(answer.data(), 20)) != 0) std::abort();
  return 0;
}
