// AVX2 BLAKE3. Two shapes of parallel work:
// - two chunks side by side, row-wise, one chunk per 128-bit half: the shape
//   of a 1025..2048-byte input (a full tunnel packet), whose time is the
//   latency of the longer chunk's chain of compressions;
// - eight whole chunks transposed, for long inputs, where throughput counts.
// Single blocks (short inputs, parents, output) use the SSE4.1 row-wise code.
// Batches of messages run eight independent chains transposed, one per lane
// (sixteen where the CPU has AVX-512).
#include "proto/blake3_backend.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

// The target attribute lets these functions use AVX2 even when the rest of the build does not
// enable it. Helpers are also forced inline so they fold into their callers, which carry the same
// target.
#define KS_AVX2 __attribute__((target("avx2")))
#define KS_AVX2_INLINE inline __attribute__((always_inline, target("avx2")))

// _mm256_shuffle_ps exists only for floats, so the casts reinterpret the integer bits as floats
// and back without converting any values. Like the other 256-bit shuffles here, it works inside
// each 128-bit half separately.
#define KS_SHUFFLE_PS256(a, b, imm) \
  _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), (imm)))

namespace kestrune::proto::blake3_detail {
namespace {

// add is 32-bit wrapping addition in each lane, which is the modular addition that BLAKE3's G
// function uses.
KS_AVX2_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KS_AVX2_INLINE __m256i xor2(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

// A rotation by 16 or by 8 only moves whole bytes, so a single byte shuffle inside each 32-bit
// word does it. Rotations by 12 and 7 in rot12 and rot7 need two shifts and an OR.
KS_AVX2_INLINE __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
KS_AVX2_INLINE __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
KS_AVX2_INLINE __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5,
                                                 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
KS_AVX2_INLINE __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// Puts 16 bytes from lo into the low 128-bit half and 16 bytes from hi into the high half. This is
// how the first chunk lands in the low half and the second in the high half.
KS_AVX2_INLINE __m256i load_pair(const std::uint8_t* lo, const std::uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// ---------------------------------------------------------------------------
// Two chunks row-wise: the same schedule as the SSE4.1 row code, with every
// shuffle staying inside its 128-bit half.

KS_AVX2_INLINE void g_half1(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3, __m256i m) {
  // g_half1 is the first half of G (rotations 16 and 12), applied to all four columns of each half
  // at once. m holds one message word per column.
  r0 = add(add(r0, m), r1);
  r3 = rot16(xor2(r3, r0));
  r2 = add(r2, r3);
  r1 = rot12(xor2(r1, r2));
}

KS_AVX2_INLINE void g_half2(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3, __m256i m) {
  r0 = add(add(r0, m), r1);
  r3 = rot8(xor2(r3, r0));
  r2 = add(r2, r3);
  r1 = rot7(xor2(r1, r2));
}

// The state rows are r0 = words 0..3, r1 = 4..7, r2 = 8..11 and r3 = 12..15, one copy per 128-bit
// half. m0..m3 hold the block's message words 0..15 in the same way.
KS_AVX2_INLINE void round_rows(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3, __m256i m0, __m256i m1,
                               __m256i m2, __m256i m3) {
  // Column step. The (2,0,2,0) pick takes words 0 and 2 of m0, then words 0 and 2 of m1. That
  // gives message words 0, 2, 4, 6 for the first add; (3,1,3,1) gives 1, 3, 5, 7 for the second.
  g_half1(r0, r1, r2, r3, KS_SHUFFLE_PS256(m0, m1, _MM_SHUFFLE(2, 0, 2, 0)));
  g_half2(r0, r1, r2, r3, KS_SHUFFLE_PS256(m0, m1, _MM_SHUFFLE(3, 1, 3, 1)));
  // Rotating r0, r2 and r3 by one, three and two places, with r1 unchanged, makes each column hold
  // one diagonal of the 4x4 state. The diagonal step can then reuse the column code.
  r0 = _mm256_shuffle_epi32(r0, _MM_SHUFFLE(2, 1, 0, 3));
  r2 = _mm256_shuffle_epi32(r2, _MM_SHUFFLE(0, 3, 2, 1));
  r3 = _mm256_shuffle_epi32(r3, _MM_SHUFFLE(1, 0, 3, 2));
  // Message words 8, 10, 12 and 14 get the same rotation as r0, so each one meets its own
  // diagonal.
  g_half1(r0, r1, r2, r3,
          _mm256_shuffle_epi32(KS_SHUFFLE_PS256(m2, m3, _MM_SHUFFLE(2, 0, 2, 0)), _MM_SHUFFLE(2, 1, 0, 3)));
  g_half2(r0, r1, r2, r3,
          _mm256_shuffle_epi32(KS_SHUFFLE_PS256(m2, m3, _MM_SHUFFLE(3, 1, 3, 1)), _MM_SHUFFLE(2, 1, 0, 3)));
  // The inverse rotations return the rows to column order before the next round or the final XOR.
  r0 = _mm256_shuffle_epi32(r0, _MM_SHUFFLE(0, 3, 2, 1));
  r2 = _mm256_shuffle_epi32(r2, _MM_SHUFFLE(2, 1, 0, 3));
  r3 = _mm256_shuffle_epi32(r3, _MM_SHUFFLE(1, 0, 3, 2));
}

// Rearranges the four message rows into the order the next round reads, matching what kMsgSchedule
// does for the transposed code. It works within each half, so both chunks are permuted alike.
KS_AVX2_INLINE void permute_rows(__m256i& m0, __m256i& m1, __m256i& m2, __m256i& m3) {
  __m256i a = _mm256_shuffle_epi32(KS_SHUFFLE_PS256(m0, m1, _MM_SHUFFLE(2, 2, 3, 2)), _MM_SHUFFLE(0, 1, 2, 0));
  a = _mm256_blend_epi32(a, _mm256_shuffle_epi32(m2, _MM_SHUFFLE(2, 2, 2, 2)), 0x88);
  __m256i b = _mm256_shuffle_epi32(KS_SHUFFLE_PS256(m1, m0, _MM_SHUFFLE(0, 0, 0, 3)), _MM_SHUFFLE(0, 1, 2, 0));
  b = _mm256_blend_epi32(b, _mm256_shuffle_epi32(m3, _MM_SHUFFLE(1, 1, 1, 1)), 0x88);
  __m256i c = _mm256_blend_epi32(KS_SHUFFLE_PS256(m0, m1, _MM_SHUFFLE(1, 1, 1, 1)),
                                 KS_SHUFFLE_PS256(m2, m3, _MM_SHUFFLE(0, 0, 3, 3)), 0x66);
  __m256i d = _mm256_shuffle_epi32(KS_SHUFFLE_PS256(m2, m3, _MM_SHUFFLE(3, 2, 0, 1)), _MM_SHUFFLE(1, 3, 2, 0));
  m0 = a;
  m1 = b;
  m2 = c;
  m3 = d;
}

struct LaneBlock {
  std::uint32_t len;
  std::uint32_t flags;
};

// Example: a job with nblocks 3 and last_len 20 gets CHUNK_START and length 64 at b = 0, length 64
// at b = 1, and CHUNK_END with length 20 at b = 2. A one-block job gets both flags on its single
// block.
KS_AVX2_INLINE LaneBlock lane_block(const ChunkJob& job, std::uint32_t b, std::uint32_t flags) {
  LaneBlock lb{static_cast<std::uint32_t>(kBlockLen), flags};
  if (b == 0) lb.flags |= kChunkStart;
  if (b + 1 == job.nblocks) {
    lb.flags |= kChunkEnd;
    lb.len = job.last_len;
  }
  return lb;
}

// Both chunks start from the same key and flags but keep their own counters, lengths and block
// flags. Results go into j0.cv and j1.cv.
KS_AVX2 void hash2_chunks(ChunkJob& j0, ChunkJob& j1, const std::uint32_t key[8], std::uint32_t flags) {
  const __m256i key_lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  const __m256i key_hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
  const __m256i iv = _mm256_setr_epi32(static_cast<int>(kIv[0]), static_cast<int>(kIv[1]), static_cast<int>(kIv[2]),
                                       static_cast<int>(kIv[3]), static_cast<int>(kIv[0]), static_cast<int>(kIv[1]),
                                       static_cast<int>(kIv[2]), static_cast<int>(kIv[3]));
  // Each 64-bit chunk counter is split into 32-bit words. The casts go through uint32_t so that
  // _mm256_setr_epi32 receives the exact bit pattern.
  const int c0_lo = static_cast<int>(static_cast<std::uint32_t>(j0.counter));
  const int c0_hi = static_cast<int>(static_cast<std::uint32_t>(j0.counter >> 32));
  const int c1_lo = static_cast<int>(static_cast<std::uint32_t>(j1.counter));
  const int c1_hi = static_cast<int>(static_cast<std::uint32_t>(j1.counter >> 32));
  __m256i h0 = key_lo;
  __m256i h1 = key_hi;
  // Example: a 1500-byte input gives j0 16 full blocks and j1 476 bytes, which is 8 blocks with
  // last_len 28. Steps is then 8, so both chunks run paired for 8 blocks and j0 finishes its last
  // 8 alone.
  const std::uint32_t steps = std::min(j0.nblocks, j1.nblocks);
  for (std::uint32_t b = 0; b < steps; ++b) {
    const LaneBlock l0 = lane_block(j0, b, flags);
    const LaneBlock l1 = lane_block(j1, b, flags);
    const std::uint8_t* p0 = j0.blocks[b];
    const std::uint8_t* p1 = j1.blocks[b];
    __m256i m0 = load_pair(p0, p1);
    __m256i m1 = load_pair(p0 + 16, p1 + 16);
    __m256i m2 = load_pair(p0 + 32, p1 + 32);
    __m256i m3 = load_pair(p0 + 48, p1 + 48);
    __m256i r0 = h0;
    __m256i r1 = h1;
    __m256i r2 = iv;
    // Row 3 holds the counter low, counter high, block length and flags, once for each chunk.
    __m256i r3 = _mm256_setr_epi32(c0_lo, c0_hi, static_cast<int>(l0.len), static_cast<int>(l0.flags), c1_lo, c1_hi,
                                   static_cast<int>(l1.len), static_cast<int>(l1.flags));
    round_rows(r0, r1, r2, r3, m0, m1, m2, m3);
    // The first round uses the message as loaded, then six more rounds follow, each on a freshly
    // permuted message: seven rounds in all.
    for (int r = 1; r < 7; ++r) {
      permute_rows(m0, m1, m2, m3);
      round_rows(r0, r1, r2, r3, m0, m1, m2, m3);
    }
    // The new chaining value is the first half of the state XORed with the second half. It feeds
    // the next block's r0 and r1.
    h0 = xor2(r0, r2);
    h1 = xor2(r1, r3);
  }
  // The low halves belong to j0 and the high halves to j1. The CVs are stored before the serial
  // calls, which receive steps as the count of blocks already done.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(j0.cv), _mm256_castsi256_si128(h0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(j0.cv + 4), _mm256_castsi256_si128(h1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(j1.cv), _mm256_extracti128_si256(h0, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(j1.cv + 4), _mm256_extracti128_si256(h1, 1));
  // The longer chunk goes on alone.
  if (j0.nblocks > steps) hash_chunk_serial(sse41_compress_cv, j0, key, flags, steps);
  if (j1.nblocks > steps) hash_chunk_serial(sse41_compress_cv, j1, key, flags, steps);
}

// ---------------------------------------------------------------------------
// Eight chunks transposed: v[i] holds state word i of each chunk.

KS_AVX2_INLINE void g_lanes(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  // The full G on four state words, for every lane at once. The last four calls of a round pair
  // words along the diagonals.
  v[a] = add(add(v[a], x), v[b]);
  v[d] = rot16(xor2(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor2(v[b], v[c]));
  v[a] = add(add(v[a], y), v[b]);
  v[d] = rot8(xor2(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor2(v[b], v[c]));
}

// Transposes an 8x8 matrix of 32-bit words. The unpacks interleave within 128-bit halves, then
// permute2x128 joins half 0 (0x20) or half 1 (0x31) of two rows. After it runs, row i holds word i
// of every input row.
KS_AVX2_INLINE void transpose8(__m256i* x) {
  const __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(x[0], x[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(x[2], x[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(x[4], x[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(x[6], x[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  x[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  x[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  x[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  x[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  x[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  x[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  x[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  x[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// This requires all eight jobs to be whole chunks: 16 blocks of 64 bytes each. Every lane
// therefore shares the block length, and CHUNK_START and CHUNK_END fall on the same block for all
// lanes.
KS_AVX2 void hash8_chunks(ChunkJob* jobs, const std::uint32_t key[8], std::uint32_t flags) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) std::uint32_t lo[8];
  alignas(32) std::uint32_t hi[8];
  for (int l = 0; l < 8; ++l) {
    lo[l] = static_cast<std::uint32_t>(jobs[l].counter);
    hi[l] = static_cast<std::uint32_t>(jobs[l].counter >> 32);
  }
  // The counters stay fixed for all blocks of a chunk. Only the chaining value changes from block
  // to block.
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
    __m256i m[16];
    for (int l = 0; l < 8; ++l) {
      // m[l] takes bytes 0..31 of lane l's block and m[8 + l] takes bytes 32..63. After the two
      // transposes, m[i] holds message word i of every lane.
      m[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(jobs[l].blocks[b]));
      m[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(jobs[l].blocks[b] + 32));
    }
    transpose8(m);
    transpose8(m + 8);
    std::uint32_t f = flags;
    if (b == 0) f |= kChunkStart;
    if (b + 1 == kBlocksPerChunk) f |= kChunkEnd;
    __m256i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = _mm256_set1_epi32(static_cast<int>(kBlockLen));
    v[15] = _mm256_set1_epi32(static_cast<int>(f));
#pragma GCC unroll 7
    // Each kMsgSchedule entry lists which message words each round feeds to G. Unrolling all seven
    // rounds removes the index loads.
    for (const auto& s : kMsgSchedule) {
      g_lanes(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g_lanes(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g_lanes(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g_lanes(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g_lanes(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g_lanes(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g_lanes(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g_lanes(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = xor2(v[i], v[i + 8]);
  }
  // Turns the word-major CVs back into one row per job, so that each store writes a whole 32-byte
  // CV.
  transpose8(h);
  for (int l = 0; l < 8; ++l) _mm256_storeu_si256(reinterpret_cast<__m256i*>(jobs[l].cv), h[l]);
}

// One step of eight independent chains: each lane its own chaining value,
// block, counter, length and flags.
KS_AVX2 void step8_lanes(LaneState<8>& st) {
  __m256i m[16];
  for (int l = 0; l < 8; ++l) {
    m[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.blocks[l]));
    m[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.blocks[l] + 32));
  }
  transpose8(m);
  transpose8(m + 8);
  __m256i v[16];
  // These aligned loads and stores need the h, counter, block_len and flags arrays of LaneState to
  // be 32-byte aligned. Every lane carries its own counter, length and flags, so chains of
  // different lengths and positions can share one step.
  for (int i = 0; i < 8; ++i) v[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.h[i]));
  for (int i = 0; i < 4; ++i) v[8 + i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
  v[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.counter_lo));
  v[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.counter_hi));
  v[14] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.block_len));
  v[15] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.flags));
#pragma GCC unroll 7
  for (const auto& s : kMsgSchedule) {
    g_lanes(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g_lanes(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g_lanes(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g_lanes(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g_lanes(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g_lanes(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g_lanes(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g_lanes(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(st.h[i]), xor2(v[i], v[i + 8]));
}

// Examples: n = 2 runs two serial chains, n = 4 uses the SSE4.1 four-lane code, and n = 5 fills
// five of the eight AVX2 lanes.
void avx2_hash_lanes(LaneJob* const* jobs, std::size_t n) {
  // Too few chains to fill the wide lanes: the narrower kernels waste less.
  if (n <= 2) {
    for (std::size_t i = 0; i < n; ++i) hash_lane_serial(sse41_compress_cv, *jobs[i]);
  } else if (n <= 4) {
    sse41_hash_lanes(jobs, n);
  } else {
    run_lanes<8>(jobs, n, step8_lanes);
  }
}

// ---------------------------------------------------------------------------
// With AVX-512 (F and VL) the same lanes rotate in one instruction, and
// sixteen of them fit one register.

// GCC 12's AVX-512 intrinsics build their "undefined" pass-through operands
// from themselves, which -Wuninitialized reports wherever they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KS_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))
#define KS_AVX512_INLINE inline __attribute__((always_inline, target("avx2,avx512f,avx512vl")))

#define KS_LANE_ROUNDS(G)                          \
  for (const auto& s : kMsgSchedule) {             \
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);           \
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);           \
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);          \
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);          \
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);          \
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);        \
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);         \
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);         \
  }

KS_AVX512_INLINE void g_lanes_vl(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add(add(v[a], x), v[b]);
  v[d] = _mm256_ror_epi32(xor2(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm256_ror_epi32(xor2(v[b], v[c]), 12);
  v[a] = add(add(v[a], y), v[b]);
  v[d] = _mm256_ror_epi32(xor2(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm256_ror_epi32(xor2(v[b], v[c]), 7);
}

// The same step as step8_lanes, except that rotations use the single AVX-512VL rotate instruction
// instead of shuffles or shift pairs.
KS_AVX512 void step8_lanes_vl(LaneState<8>& st) {
  __m256i m[16];
  for (int l = 0; l < 8; ++l) {
    m[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.blocks[l]));
    m[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.blocks[l] + 32));
  }
  transpose8(m);
  transpose8(m + 8);
  __m256i v[16];
  for (int i = 0; i < 8; ++i) v[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.h[i]));
  for (int i = 0; i < 4; ++i) v[8 + i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
  v[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.counter_lo));
  v[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.counter_hi));
  v[14] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.block_len));
  v[15] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.flags));
#pragma GCC unroll 7
  KS_LANE_ROUNDS(g_lanes_vl)
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(st.h[i]), xor2(v[i], v[i + 8]));
}

KS_AVX512_INLINE void g_lanes16(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], x), v[b]);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 16);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 12);
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], y), v[b]);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 8);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 7);
}

// Sixteen chains, one per 32-bit lane of a 512-bit register. This uses unaligned loads, so
// LaneState<16> needs no 64-byte alignment.
KS_AVX512 void step16_lanes(LaneState<16>& st) {
  __m512i m[16];
  {
    // Each half of the lanes transposed as eight, then the halves joined.
    __m256i lo[16];
    __m256i hi[16];
    for (int l = 0; l < 8; ++l) {
      lo[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.blocks[l]));
      lo[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.blocks[l] + 32));
      hi[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.blocks[8 + l]));
      hi[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.blocks[8 + l] + 32));
    }
    transpose8(lo);
    transpose8(lo + 8);
    transpose8(hi);
    transpose8(hi + 8);
    // Lanes 0..7 go in the low 256 bits and lanes 8..15 in the high 256 bits. This matches the
    // order of the per-lane arrays read below.
    for (int i = 0; i < 16; ++i) m[i] = _mm512_inserti64x4(_mm512_castsi256_si512(lo[i]), hi[i], 1);
  }
  __m512i v[16];
  for (int i = 0; i < 8; ++i) v[i] = _mm512_loadu_si512(st.h[i]);
  for (int i = 0; i < 4; ++i) v[8 + i] = _mm512_set1_epi32(static_cast<int>(kIv[i]));
  v[12] = _mm512_loadu_si512(st.counter_lo);
  v[13] = _mm512_loadu_si512(st.counter_hi);
  v[14] = _mm512_loadu_si512(st.block_len);
  v[15] = _mm512_loadu_si512(st.flags);
#pragma GCC unroll 7
  KS_LANE_ROUNDS(g_lanes16)
  for (int i = 0; i < 8; ++i) _mm512_storeu_si512(st.h[i], _mm512_xor_si512(v[i], v[i + 8]));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Up to 11 chains stay on eight-wide steps. From 12 on, the sixteen-lane step does the work.
void avx512_hash_lanes(LaneJob* const* jobs, std::size_t n) {
  if (n <= 2) {
    for (std::size_t i = 0; i < n; ++i) hash_lane_serial(sse41_compress_cv, *jobs[i]);
  } else if (n <= 11) {
    run_lanes<8>(jobs, n, step8_lanes_vl);
  } else {
    run_lanes<16>(jobs, n, step16_lanes);
  }
}

// A chunk counts as whole only with all 16 blocks present and the last block full, which is the
// precondition of hash8_chunks.
bool whole_chunk(const ChunkJob& job) { return job.nblocks == kBlocksPerChunk && job.last_len == kBlockLen; }

void avx2_hash_chunks(ChunkJob* jobs, std::size_t n, const std::uint32_t key[8], std::uint32_t flags) {
  std::size_t i = 0;
  // Example: with 11 whole chunks, jobs 0..7 go eight-wide, 8 and 9 go as a pair and job 10 runs
  // serially. If any of the first eight is not whole, all eleven go by pairs. Because i never
  // exceeds n, n - i cannot wrap.
  while (n - i >= 8 && std::all_of(jobs + i, jobs + i + 8, whole_chunk)) {
    hash8_chunks(jobs + i, key, flags);
    i += 8;
  }
  for (; n - i >= 2; i += 2) hash2_chunks(jobs[i], jobs[i + 1], key, flags);
  if (i < n) hash_chunk_serial(sse41_compress_cv, jobs[i], key, flags);
}

const Backend kAvx2Backend = {"avx2", sse41_compress_cv, sse41_compress_xof, avx2_hash_chunks, avx2_hash_lanes};
// The AVX2 backend but for batches of messages.
const Backend kAvx512Backend = {"avx512", sse41_compress_cv, sse41_compress_xof, avx2_hash_chunks,
                                avx512_hash_lanes};

}  // namespace

// The table is returned without any CPU check in this file. Its functions need AVX2, and the lane
// code of the second table needs AVX-512F and VL.
const Backend* avx2_backend() { return &kAvx2Backend; }
const Backend* avx512_backend() { return &kAvx512Backend; }

}  // namespace kestrune::proto::blake3_detail

#else

namespace kestrune::proto::blake3_detail {
// On non-x86 targets nullptr means that neither backend exists.
const Backend* avx2_backend() { return nullptr; }
const Backend* avx512_backend() { return nullptr; }
}  // namespace kestrune::proto::blake3_detail

#endif
