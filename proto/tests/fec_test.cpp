#include "proto/fec.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "base/bytes.h"

namespace kestrune::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Target6 kT1 = {198, 18, 0, 2, 0x69, 0x87};
const Target6 kT2 = {198, 18, 0, 3, 0x00, 0x35};

Bytes payload(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), seed);
  return b;
}

struct Packet {
  std::uint64_t seq;
  Target6 target;
  Bytes payload;
};

// Four packets of 100, 200, 50 and 300 bytes and the block they produce.
struct Group {
  std::vector<Packet> packets = {
      {10, kT1, payload(100, 1)}, {11, kT2, payload(200, 2)}, {12, kT1, payload(50, 3)}, {13, kT2, payload(300, 4)}};
  Bytes block;
  Group() {
    FecEncoder enc;
    for (const auto& p : packets) {
      auto b = enc.add(p.seq, p.target, p.payload);
      if (b) block.assign(b->begin(), b->end());
    }
  }
};

void expect_rebuilt(const std::optional<FecRebuilt>& r, const Packet& p) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, p.seq);
  EXPECT_EQ(r->target6, p.target);
  EXPECT_EQ(Bytes(r->payload.begin(), r->payload.end()), p.payload);
}

TEST(FecEncoder, BuildsTheBlockLayout) {
  Group g;
  ASSERT_EQ(g.block.size(), 1u + 32 + 2 + 306);
  EXPECT_EQ(g.block[0], 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(base::load_be64(g.block.data() + 1 + 8 * i), 10u + i);
  EXPECT_EQ(base::load_be16(g.block.data() + 33), 106 ^ 206 ^ 56 ^ 306);
  // Parity bytes are the XOR of target6 ‖ payload, each zero-padded.
  Bytes expected(306, 0);
  for (const auto& p : g.packets) {
    for (int i = 0; i < 6; ++i) expected[i] ^= p.target[i];
    for (std::size_t i = 0; i < p.payload.size(); ++i) expected[6 + i] ^= p.payload[i];
  }
  EXPECT_EQ(Bytes(g.block.begin() + 35, g.block.end()), expected);
}

TEST(FecEncoder, SkipsOversizedPayloadsAndStartsCleanGroups) {
  FecEncoder enc;
  EXPECT_FALSE(enc.add(1, kT1, payload(1300, 0)));
  EXPECT_FALSE(enc.add(2, kT1, payload(1301, 0)));  // not protected, group unchanged
  EXPECT_EQ(enc.open_members(), 1u);
  EXPECT_FALSE(enc.add(3, kT1, payload(10, 0)));
  EXPECT_FALSE(enc.add(4, kT1, payload(10, 0)));
  auto b = enc.add(5, kT1, payload(10, 0));
  ASSERT_TRUE(b);
  EXPECT_EQ(base::load_be64(b->data() + 1), 1u);
  EXPECT_EQ(base::load_be64(b->data() + 9), 3u);
  EXPECT_EQ(b->size(), 35u + 1306);

  // After a long group and a reset, a short group's block holds no leftover bytes.
  enc.add(6, kT1, payload(900, 9));
  enc.reset();
  EXPECT_EQ(enc.open_members(), 0u);
  Bytes last;
  for (std::uint64_t s = 7; s < 11; ++s) {
    if (auto blk = enc.add(s, kT2, payload(4, 0))) last.assign(blk->begin(), blk->end());
  }
  ASSERT_EQ(last.size(), 35u + 10);
  EXPECT_EQ(Bytes(last.begin() + 35, last.end()), Bytes(10, 0));  // four identical members cancel out
}

TEST(FecDecoder, RebuildsTheOneLostPacket) {
  for (std::size_t lost = 0; lost < 4; ++lost) {
    Group g;
    FecDecoder dec;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i != lost) {
        EXPECT_FALSE(dec.on_data(g.packets[i].seq, g.packets[i].target, g.packets[i].payload));
      }
    }
    expect_rebuilt(dec.on_parity(g.block), g.packets[lost]);
    EXPECT_EQ(dec.queued_blocks(), 0u);
    EXPECT_TRUE(dec.has_packet(g.packets[lost].seq));
  }
}

TEST(FecDecoder, ParityBeforeTheDataRebuildsWhenTheLastMemberArrives) {
  Group g;
  FecDecoder dec;
  EXPECT_FALSE(dec.on_parity(g.block));  // nothing stored: four missing
  EXPECT_EQ(dec.queued_blocks(), 1u);
  EXPECT_FALSE(dec.on_data(10, kT1, g.packets[0].payload));
  EXPECT_FALSE(dec.on_data(13, kT2, g.packets[3].payload));  // 11 and 12 still missing: kept
  EXPECT_EQ(dec.queued_blocks(), 1u);
  expect_rebuilt(dec.on_data(12, kT1, g.packets[2].payload), g.packets[1]);
  EXPECT_EQ(dec.queued_blocks(), 0u);
}

TEST(FecDecoder, BlocksThatCannotHelp) {
  Group g;
  {
    FecDecoder dec;  // all four present: nothing, and not queued
    for (const auto& p : g.packets) dec.on_data(p.seq, p.target, p.payload);
    EXPECT_FALSE(dec.on_parity(g.block));
    EXPECT_EQ(dec.queued_blocks(), 0u);
  }
  {
    FecDecoder dec;
    Bytes zero = g.block, seventeen = g.block;
    zero[0] = 0;
    seventeen[0] = 17;
    Bytes short_block(g.block.begin(), g.block.begin() + 8 * 4 + 2);
    for (const auto& b : {zero, seventeen, short_block, Bytes{}}) {
      EXPECT_FALSE(dec.on_parity(b));
      EXPECT_EQ(dec.queued_blocks(), 0u);
    }
  }
}

TEST(FecDecoder, LateMemberRebuildsFromAQueuedBlock) {
  Group g;
  FecDecoder dec;
  dec.on_data(10, kT1, g.packets[0].payload);
  dec.on_data(13, kT2, g.packets[3].payload);
  EXPECT_FALSE(dec.on_parity(g.block));
  EXPECT_EQ(dec.queued_blocks(), 1u);
  // 11 arrives late: the block is complete but for 12, which is rebuilt at that moment.
  auto r = dec.on_data(11, kT2, g.packets[1].payload);
  expect_rebuilt(r, g.packets[2]);
  EXPECT_EQ(dec.queued_blocks(), 0u);
  // A member that arrives after all are known: the queue is empty, nothing happens.
  EXPECT_FALSE(dec.on_data(12, kT1, g.packets[2].payload));
}

TEST(FecDecoder, CompletedQueuedBlockIsDroppedWithoutRebuild) {
  // Two members missing, both then arrive: the second arrival finds nothing missing.
  Group g;
  FecDecoder dec;
  dec.on_data(10, kT1, g.packets[0].payload);
  dec.on_data(11, kT2, g.packets[1].payload);
  ASSERT_FALSE(dec.on_parity(g.block));
  // 12 arrives: 13 is rebuilt right away.
  expect_rebuilt(dec.on_data(12, kT1, g.packets[2].payload), g.packets[3]);
  // Same group with the block queued twice: the second copy is dropped when found complete.
  FecDecoder dec2;
  dec2.on_data(10, kT1, g.packets[0].payload);
  dec2.on_data(11, kT2, g.packets[1].payload);
  dec2.on_parity(g.block);
  dec2.on_parity(g.block);
  EXPECT_EQ(dec2.queued_blocks(), 2u);
  expect_rebuilt(dec2.on_data(12, kT1, g.packets[2].payload), g.packets[3]);
  EXPECT_EQ(dec2.queued_blocks(), 1u);
  EXPECT_FALSE(dec2.on_data(13, kT2, g.packets[3].payload));
  EXPECT_EQ(dec2.queued_blocks(), 0u);
}

TEST(FecDecoder, StoreAndQueueAreBounded) {
  Group g;
  FecDecoder dec;
  dec.on_data(10, kT1, g.packets[0].payload);
  dec.on_data(11, kT2, g.packets[1].payload);
  for (std::uint64_t s = 1000; s < 1000 + 255; ++s) dec.on_data(s, kT1, payload(20, 0));
  EXPECT_EQ(dec.stored_packets(), 256u);
  EXPECT_FALSE(dec.has_packet(10));  // the 257th insertion removed the oldest
  EXPECT_TRUE(dec.has_packet(11));
  dec.on_data(11, kT2, g.packets[1].payload);  // a replacement keeps its place in the order
  dec.on_data(2000, kT1, payload(20, 0));
  EXPECT_FALSE(dec.has_packet(11));
  // With 10 gone the block has two missing members and is only queued.
  EXPECT_FALSE(dec.on_parity(g.block));
  EXPECT_EQ(dec.queued_blocks(), 1u);

  for (int i = 0; i < 20; ++i) {
    Bytes b = g.block;
    base::store_be64(b.data() + 1, 5000 + i);  // distinct blocks, each with two missing
    dec.on_parity(b);
  }
  EXPECT_EQ(dec.queued_blocks(), 16u);
}

TEST(FecDecoder, UnusableWhenAStoredMemberIsLongerThanTheParity) {
  Group g;
  FecDecoder dec;
  dec.on_data(10, kT1, payload(400, 0));  // longer than this block's 306 parity bytes
  dec.on_data(11, kT2, g.packets[1].payload);
  dec.on_data(12, kT1, g.packets[2].payload);
  EXPECT_FALSE(dec.on_parity(g.block));
  EXPECT_EQ(dec.queued_blocks(), 0u);
}

TEST(FecRoundTrip, RandomLossIsRebuiltExactly) {
  std::mt19937 rng(7);
  FecEncoder enc;
  FecDecoder dec;
  std::size_t rebuilt = 0, lost = 0;
  for (std::uint64_t seq = 1; seq < 4000; ++seq) {
    const Bytes p = payload(rng() % 1301, static_cast<std::uint8_t>(seq));
    const Target6 t = (seq % 3) ? kT1 : kT2;
    auto block = enc.add(seq, t, p);
    const bool drop = rng() % 10 == 0;
    if (drop) {
      ++lost;
    } else {
      dec.on_data(seq, t, p);
    }
    if (block) {
      Bytes copy(block->begin(), block->end());
      if (auto r = dec.on_parity(copy)) {
        ++rebuilt;
        ASSERT_EQ(r->target6, ((r->seq % 3) ? kT1 : kT2));
        ASSERT_EQ(Bytes(r->payload.begin(), r->payload.end()),
                  payload(r->payload.size(), static_cast<std::uint8_t>(r->seq)));
      }
    }
  }
  EXPECT_GT(rebuilt, lost / 2);  // single losses per group dominate at 10 %
}

}  // namespace
}  // namespace kestrune::proto
