/*
 * Micro-benchmarks, on Google Benchmark, of the protocol layer's hot paths: packet encode and
 * decode, replay-window checks, FEC parity building and rebuilding, X25519 public-key derivation
 * and answering a handshake. Each benchmark builds its inputs before the timed loop, and most feed
 * fresh sequence numbers or secrets per iteration so no two timed calls see the same input. Byte
 * and item counters let the results read as throughput.
 */
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <numeric>
#include <vector>

#include "proto/fec.h"
#include "proto/handshake.h"
#include "proto/packet.h"
#include "proto/replay.h"
#include "proto/x25519.h"
#include "base/bytes.h"

namespace kestrune::proto {
namespace {

// A fixed key whose bytes count up from 1, rebuilt on each call, so the decode and encode loops
// include that copy.
Key bench_key() {
  Key k;
  std::iota(k.begin(), k.end(), 1);
  return k;
}

void BM_DecodePacket(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  // Payload and header together fill exactly `len` bytes, so the Arg of 96 gives a payload of 96 -
  // kHeaderLen; `len` must exceed kHeaderLen.
  std::vector<std::uint8_t> payload(len - kHeaderLen, 0x5A), wire(len);
  const auto target = base::parse_socket_address("198.18.0.2:27015");
  (void)encode_packet(bench_key(), 1, 1, 1, 0, target, payload, wire);
  // The same encoded datagram is decoded every iteration.
  for (auto _ : state) {
    auto d = decode_packet(bench_key(), wire);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_DecodePacket)->Arg(96)->Arg(1500);

void BM_EncodePacket(benchmark::State& state) {
  std::vector<std::uint8_t> payload(1452, 0x5A), wire(1500);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    // The sequence is pre-incremented, so each encoded packet carries a new number, starting at 1.
    auto n = encode_packet(bench_key(), 1, ++seq, 1, 0, std::nullopt, payload, wire);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_EncodePacket);

void BM_ReplayInOrder(benchmark::State& state) {
  ReplayWindow w;
  std::uint64_t seq = 0;
  // Strictly rising sequences, so each check moves the window forward by one.
  for (auto _ : state) benchmark::DoNotOptimize(w.check(++seq, 0, 0));
}
BENCHMARK(BM_ReplayInOrder);

void BM_ReplayReordered(benchmark::State& state) {
  // Alternate jumps ahead and late arrivals: every check shifts or probes the bitmap.
  ReplayWindow w;
  std::uint64_t seq = 1000;
  for (auto _ : state) {
    // Traced from 1000: checks 1007 then 1004, then 1014 and 1011; each late one is three behind
    // the newest and has not been seen before.
    seq += 7;
    benchmark::DoNotOptimize(w.check(seq, 0, 0));
    benchmark::DoNotOptimize(w.check(seq - 3, 0, 0));
  }
  // Two checks per iteration.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReplayReordered);

void BM_FecEncode(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(len, 0x33);
  FecEncoder enc;
  const Target6 t{198, 18, 0, 2, 0x69, 0x87};
  std::uint64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(enc.add(++seq, t, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_FecEncode)->Arg(200)->Arg(1200);

// One group of four with one loss: three data packets, then the parity block rebuilds the fourth.
void BM_FecRebuild(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(len, 0x33);
  FecEncoder enc;
  FecDecoder dec;
  const Target6 t{198, 18, 0, 2, 0x69, 0x87};
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> block;
  for (auto _ : state) {
    // Four packets per iteration: the decoder is given all but the third (i == 2), and whatever
    // block the encoder returns is kept for on_parity.
    for (int i = 0; i < 4; ++i) {
      ++seq;
      if (auto b = enc.add(seq, t, payload)) block.assign(b->begin(), b->end());
      if (i != 2) dec.on_data(seq, t, payload);
    }
    auto r = dec.on_parity(block);
    // An empty result means the lost member was not rebuilt.
    if (!r) state.SkipWithError("no rebuild");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FecRebuild)->Arg(200)->Arg(1200);

// What a sender can make the relay do under its table lock: parity blocks of 16 members of
// 1300 bytes each, every one naming two members that never arrive, so nothing is rebuilt.
void BM_FecParityThatCannotRebuild(benchmark::State& state) {
  constexpr std::size_t kMembers = 16;
  std::vector<std::uint8_t> payload(1300, 0x33);
  FecDecoder dec;
  const Target6 t{198, 18, 0, 2, 0x69, 0x87};
  // One count byte, a big-endian 64-bit sequence per member, eight more bytes, then 1300 bytes of
  // filler.
  std::vector<std::uint8_t> block(1 + 8 * kMembers + 2 + 6 + payload.size(), 0x5A);
  block[0] = kMembers;
  std::uint64_t base_seq = 0;
  for (auto _ : state) {
    // Feeding the decoder is paused out, so only on_parity is timed.
    state.PauseTiming();
    for (std::size_t i = 0; i < kMembers; ++i) {
      base::store_be64(block.data() + 1 + 8 * i, base_seq + i);
      // Members 0 and 1 are never fed, so two are missing and one parity block cannot restore
      // them.
      if (i >= 2) dec.on_data(base_seq + i, t, payload);
    }
    // Each group uses sequences no earlier group used.
    base_seq += kMembers;
    state.ResumeTiming();
    benchmark::DoNotOptimize(dec.on_parity(block));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FecParityThatCannotRebuild);

// The relay's ephemeral public key: the Edwards-table path against libsodium's X25519 base.
void BM_X25519PublicEdwardsTable(benchmark::State& state) {
  Key secret = bench_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(x25519_public(secret));
    // A new secret per iteration, so the same input is never derived twice.
    secret[0]++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519PublicEdwardsTable);

void BM_X25519PublicLadder(benchmark::State& state) {
  Key secret = x25519_clamp(bench_key());
  Key out{};
  for (auto _ : state) {
    crypto_scalarmult_curve25519_base(out.data(), secret.data());
    benchmark::DoNotOptimize(out);
    // Adding 8 keeps the low three bits that clamping cleared, so the secret stays clamped.
    secret[0] = static_cast<std::uint8_t>(secret[0] + 8);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519PublicLadder);

void BM_AnswerHandshake(benchmark::State& state) {
  const auto relay = generate_static_keypair();
  std::vector<std::uint8_t> init(kHandshakeLen), out(kHandshakeLen);
  // One initiation is built before the loop and is answered again in every iteration.
  auto hs = begin_handshake(relay.public_key, 7, init);
  for (auto _ : state) benchmark::DoNotOptimize(answer_handshake(relay.secret, init, out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerHandshake);

}  // namespace
}  // namespace kestrune::proto
