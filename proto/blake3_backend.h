// Internal to the BLAKE3 implementation: the interface every compression
// backend (portable, SSE4.1, AVX2) provides, and the constants they share.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrune::proto::blake3_detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

inline constexpr std::uint32_t kChunkStart = 1u << 0;
inline constexpr std::uint32_t kChunkEnd = 1u << 1;
inline constexpr std::uint32_t kParent = 1u << 2;
inline constexpr std::uint32_t kRoot = 1u << 3;
inline constexpr std::uint32_t kKeyedHash = 1u << 4;
inline constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
inline constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

inline constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

inline constexpr std::uint8_t kMsgPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Word order of the message in each of the seven rounds: round r+1 reads
// word i from where round r read word kMsgPermutation[i].
inline constexpr std::array<std::array<std::uint8_t, 16>, 7> kMsgSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kMsgPermutation[i]];
  }
  return s;
}();

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// One chunk (up to 16 blocks) whose chaining value a backend computes. The
// blocks are addressed one by one so that a chunk may begin in a small
// stack buffer (a header glued to a payload) and end in a zero-padded one.
struct ChunkJob {
  const std::uint8_t* blocks[kBlocksPerChunk];
  std::uint64_t counter;
  std::uint32_t nblocks;   // 1..16
  std::uint32_t last_len;  // bytes in the final block, 0..64
  std::uint32_t cv[8];     // result
};

using CompressCvFn = void (*)(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                              std::uint64_t counter, std::uint32_t flags);

// Shared by every backend: one chunk, block after block, resuming at
// first_block with job.cv as the running chaining value when it is not 0.
inline void hash_chunk_serial(CompressCvFn compress_cv, ChunkJob& job, const std::uint32_t key[8],
                              std::uint32_t flags, std::uint32_t first_block = 0) {
  if (first_block == 0) std::memcpy(job.cv, key, 32);
  for (std::uint32_t b = first_block; b < job.nblocks; ++b) {
    std::uint32_t f = flags;
    if (b == 0) f |= kChunkStart;
    std::uint32_t len = static_cast<std::uint32_t>(kBlockLen);
    if (b + 1 == job.nblocks) {
      f |= kChunkEnd;
      len = job.last_len;
    }
    compress_cv(job.cv, job.blocks[b], len, job.counter, f);
  }
}

// One compression chain among many independent ones, each with its own
// starting chaining value, counter, flags and block lengths: a chunk of some
// message, or a parent node (one block). Batches of short messages keep the
// lanes of a wide compression busy with chains of different messages.
struct LaneJob {
  const std::uint8_t* blocks[kBlocksPerChunk];
  std::uint32_t cv[8];  // the starting chaining value in, the result out
  std::uint64_t counter;
  std::uint32_t nblocks;      // 1..16
  std::uint32_t last_len;     // bytes in the final block, 0..64
  std::uint32_t flags;        // on every block
  std::uint32_t first_flags;  // added on the first block
  std::uint32_t last_flags;   // added on the final block
};

alignas(64) inline constexpr std::uint8_t kZeroBlock[kBlockLen] = {};

inline void hash_lane_serial(CompressCvFn compress_cv, LaneJob& job) {
  for (std::uint32_t b = 0; b < job.nblocks; ++b) {
    std::uint32_t f = job.flags;
    if (b == 0) f |= job.first_flags;
    std::uint32_t len = static_cast<std::uint32_t>(kBlockLen);
    if (b + 1 == job.nblocks) {
      f |= job.last_flags;
      len = job.last_len;
    }
    compress_cv(job.cv, job.blocks[b], len, job.counter, f);
  }
}

// The inputs of one step of an N-lane compression, word-transposed.
template <std::size_t N>
struct LaneState {
  alignas(32) std::uint32_t h[8][N];  // chaining values in, compression outputs out
  alignas(32) std::uint32_t counter_lo[N];
  alignas(32) std::uint32_t counter_hi[N];
  alignas(32) std::uint32_t block_len[N];
  alignas(32) std::uint32_t flags[N];
  const std::uint8_t* blocks[N];
};

// Feeds `jobs` through an N-lane compression one block per lane and step; a
// lane whose chain ends takes the next job at once, so chains of different
// lengths share steps without idle lanes (but at the very end).
template <std::size_t N>
void run_lanes(LaneJob* const* jobs, std::size_t n, void (*step)(LaneState<N>&)) {
  LaneState<N> s;
  LaneJob* slot[N] = {};
  std::uint32_t next_block[N] = {};
  std::size_t queued = 0;
  std::size_t live = 0;
  auto take_next = [&](std::size_t l) {
    slot[l] = nullptr;
    if (queued == n) return;
    LaneJob* j = jobs[queued++];
    slot[l] = j;
    next_block[l] = 0;
    for (std::size_t w = 0; w < 8; ++w) s.h[w][l] = j->cv[w];
    s.counter_lo[l] = static_cast<std::uint32_t>(j->counter);
    s.counter_hi[l] = static_cast<std::uint32_t>(j->counter >> 32);
    ++live;
  };
  for (std::size_t l = 0; l < N; ++l) take_next(l);
  while (live > 0) {
    for (std::size_t l = 0; l < N; ++l) {
      const LaneJob* j = slot[l];
      if (j == nullptr) {
        s.blocks[l] = kZeroBlock;
        s.block_len[l] = 0;
        s.flags[l] = 0;
        continue;
      }
      const std::uint32_t b = next_block[l];
      std::uint32_t f = j->flags;
      if (b == 0) f |= j->first_flags;
      std::uint32_t len = static_cast<std::uint32_t>(kBlockLen);
      if (b + 1 == j->nblocks) {
        f |= j->last_flags;
        len = j->last_len;
      }
      s.blocks[l] = j->blocks[b];
      s.block_len[l] = len;
      s.flags[l] = f;
    }
    step(s);
    for (std::size_t l = 0; l < N; ++l) {
      LaneJob* j = slot[l];
      if (j == nullptr || ++next_block[l] < j->nblocks) continue;
      for (std::size_t w = 0; w < 8; ++w) j->cv[w] = s.h[w][l];
      --live;
      take_next(l);
    }
  }
}

struct Backend {
  const char* name;
  // cv <- first half of the compression output (a chaining value).
  CompressCvFn compress_cv;
  // Full 64-byte compression output, little-endian, for the extendable output.
  void (*compress_xof)(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                       std::uint64_t counter, std::uint32_t flags, std::uint8_t out[kBlockLen]);
  // Chaining values of n independent non-root chunks; free to run them side by side.
  void (*hash_chunks)(ChunkJob* jobs, std::size_t n, const std::uint32_t key[8], std::uint32_t flags);
  // Every lane's chain; nullptr when this backend has nothing faster than one message at a time.
  void (*hash_lanes)(LaneJob* const* jobs, std::size_t n);
};

extern const Backend kPortableBackend;
// nullptr when the build target has no such code path.
const Backend* sse41_backend();
const Backend* avx2_backend();
// The AVX2 backend with AVX-512 (F and VL) lanes for batches of messages.
const Backend* avx512_backend();

#if defined(__x86_64__) || defined(__i386__)
// Row-wise SSE4.1 compression, also the single-block path of the AVX2 backend.
void sse41_compress_cv(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                       std::uint64_t counter, std::uint32_t flags);
// Four lanes at a time; also the AVX2 backend's path for small batches.
void sse41_hash_lanes(LaneJob* const* jobs, std::size_t n);
void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                        std::uint64_t counter, std::uint32_t flags, std::uint8_t out[kBlockLen]);
#endif

}  // namespace kestrune::proto::blake3_detail
