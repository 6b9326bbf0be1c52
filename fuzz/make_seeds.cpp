// Writes the seed corpora of the protocol fuzz targets: valid, correctly tagged inputs, so the
// fuzzers start past the length and tag checks. Run: kestrune-fuzz-seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzz_keys.h"
#include "proto/fec.h"
#include "proto/handshake.h"
#include "proto/x25519.h"

using namespace kestrune;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Creates the target's corpus directory when needed and writes the bytes as one binary file,
// replacing an earlier seed of the same name.
void write(const fs::path& dir, const std::string& name, const Bytes& b) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Encodes one data packet under the fuzz key with session 1001, seq 5 and a fixed timestamp, so
// decode_packet accepts it; payload byte i is i * 7 wrapped to a byte (0, 7, 14, ...), and the
// target is a fixed IPv4 socket address or none.
Bytes packet(std::uint16_t flags, std::size_t payload_len, bool target) {
  Bytes payload(payload_len);
  for (std::size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes out(proto::kHeaderLen + payload_len);
  const auto t = target ? base::parse_socket_address("198.18.0.2:27015") : std::nullopt;
  (void)proto::encode_packet(fuzz::kFuzzKey, 1001, 5, 1'700'000'000'000'000, flags, t, payload, out);
  return out;
}

}  // namespace

// Exits with 2 unless exactly one corpus root is given; each target's seeds go into a subdirectory
// named after that target.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  // This 40-byte packet is reused below as what the relay-to-relay seeds carry.
  const auto data = packet(0, 40, true);
  write(root / "fuzz_decode_packet", "data", data);
  write(root / "fuzz_decode_packet", "empty", packet(proto::FLAG_PROBE, 0, false));
  // The largest allowed payload reaches the decoder's upper length bound.
  write(root / "fuzz_decode_packet", "full", packet(0, proto::kMaxPayloadLen, true));

  // One seed per peer kind, named "kind" followed by the kind's number.
  for (std::uint8_t kind : {proto::PEER_KIND_TO_EGRESS, proto::PEER_KIND_TO_CLIENT}) {
    Bytes out(proto::kPeerHeaderLen + data.size());
    (void)proto::encode_peer_packet(fuzz::kFuzzKey, kind, base::parse_socket_address("198.18.1.2:40000"), data, out);
    write(root / "fuzz_decode_peer_packet", "kind" + std::to_string(kind), out);
  }

  const auto relay_public = proto::x25519_public(fuzz::kFuzzKey);
  Bytes init(proto::kHandshakeLen), response(proto::kHandshakeLen);
  // The opening is built against the public key of the fuzz key, so answer_handshake with that key
  // accepts it; its response becomes the finishing target's seed.
  auto initiator = proto::begin_handshake(relay_public, 7, init);
  write(root / "fuzz_answer_handshake", "init", init);
  (void)proto::answer_handshake(fuzz::kFuzzKey, init, response);
  write(root / "fuzz_finish_handshake", "response", response);

  // FEC script: three data records and the parity block of their group of four.
  Bytes script;
  proto::FecEncoder enc;
  std::optional<Bytes> block;
  for (std::uint8_t seq = 1; seq <= 4; ++seq) {
    Bytes payload(20 + seq, seq);
    proto::Target6 t{198, 18, 0, 2, 0x69, 0x87};
    // The encoder returns a parity block once its group is full, here after the fourth packet.
    if (auto b = enc.add(seq, t, payload)) block.emplace(b->begin(), b->end());
    // Packet 3 still goes into the encoder but stays out of the script, so the decoder has to
    // rebuild it from the parity.
    if (seq == 3) continue;  // the lost one
    // Data record: kind 0, seq, then the length high and low; payloads are 21 to 24 bytes, so the
    // high byte is 0.
    Bytes rec = {0, seq, 0, static_cast<std::uint8_t>(payload.size())};
    rec.insert(rec.end(), payload.begin(), payload.end());
    script.insert(script.end(), rec.begin(), rec.end());
  }
  // Kind 1 marks parity; the seq byte is not used for parity records, and the block length goes
  // big-endian into the two length bytes.
  Bytes rec = {1, 0, static_cast<std::uint8_t>(block->size() >> 8), static_cast<std::uint8_t>(block->size())};
  rec.insert(rec.end(), block->begin(), block->end());
  script.insert(script.end(), rec.begin(), rec.end());
  write(root / "fuzz_fec_decoder", "group", script);
  return 0;
}
