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

struct Backend {
  const char* name;
  // cv <- first half of the compression output (a chaining value).
  CompressCvFn compress_cv;
  // Full 64-byte compression output, little-endian, for the extendable output.
  void (*compress_xof)(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                       std::uint64_t counter, std::uint32_t flags, std::uint8_t out[kBlockLen]);
  // Chaining values of n independent non-root chunks; free to run them side by side.
  void (*hash_chunks)(ChunkJob* jobs, std::size_t n, const std::uint32_t key[8], std::uint32_t flags);
};

extern const Backend kPortableBackend;
// nullptr when the build target has no such code path.
const Backend* sse41_backend();
const Backend* avx2_backend();

#if defined(__x86_64__) || defined(__i386__)
// Row-wise SSE4.1 compression, also the single-block path of the AVX2 backend.
void sse41_compress_cv(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                       std::uint64_t counter, std::uint32_t flags);
void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                        std::uint64_t counter, std::uint32_t flags, std::uint8_t out[kBlockLen]);
#endif

}  // namespace kestrune::proto::blake3_detail
