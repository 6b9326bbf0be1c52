// SSE4.1 BLAKE3: a row-wise single-block compression (one 128-bit register
// per state row; short inputs are latency bound, so this is the path that
// matters for packets), a 4-way transposed routine for runs of whole chunks,
// and a 4-lane one for chains of different messages.
#include "proto/blake3_backend.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Marks a single function for SSE4.1 code generation, so the file needs no global SSE4.1 build
// flag and the rest of the program keeps its baseline target.
#define KS_SSE41 __attribute__((target("sse4.1")))
// The helpers carry the same target as well as always_inline, because GCC and Clang refuse to
// inline across differing target features; each helper is thus folded into its KS_SSE41 caller.
#define KS_SSE41_INLINE inline __attribute__((always_inline, target("sse4.1")))

namespace kestrune::proto::blake3_detail {
namespace {

KS_SSE41_INLINE __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
KS_SSE41_INLINE void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
KS_SSE41_INLINE __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
KS_SSE41_INLINE __m128i xor3(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

// A rotation by 16 moves whole bytes, so one byte shuffle does it: the pattern 2,3,0,1 swaps the
// two halves of every 32-bit word.
KS_SSE41_INLINE __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// Rotations by 12 and 7 are not byte multiples and cost two shifts and an or.
KS_SSE41_INLINE __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
// Byte k of each word takes byte k+1 mod 4, which is a rotation right by 8.
KS_SSE41_INLINE __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
KS_SSE41_INLINE __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// Result lanes 0 and 1 come from a and lanes 2 and 3 come from b, each chosen by a 2-bit field of
// imm; the float casts change no bits.
#define KS_SHUFFLE_PS(a, b, imm) \
  _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), (imm)))

// ---------------------------------------------------------------------------
// Row-wise: r0..r3 hold state words 0-3, 4-7, 8-11, 12-15.

KS_SSE41_INLINE void g_half1(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i m) {
  // First half of G on four columns or diagonals at once, one per lane, using the even message
  // word of each.
  r0 = add(add(r0, m), r1);
  r3 = rot16(xor3(r3, r0));
  r2 = add(r2, r3);
  r1 = rot12(xor3(r1, r2));
}

// Second half of G, using the odd message word and the rotations by 8 and 7.
KS_SSE41_INLINE void g_half2(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i m) {
  r0 = add(add(r0, m), r1);
  r3 = rot8(xor3(r3, r0));
  r2 = add(r2, r3);
  r1 = rot7(xor3(r1, r2));
}

// The diagonal step lines up rows 0, 2 and 3 against row 1 rather than
// rotating row 1: row 1 is the last value each G produces, so leaving it in
// place keeps the shuffles off the dependency chain. Lane 0 then carries the
// fourth diagonal, which the message order of that step accounts for.
KS_SSE41_INLINE void diagonalize(__m128i& r0, __m128i& r2, __m128i& r3) {
  // Traced: after these shuffles lane 0 holds state words 3, 4, 9, 14, lane 1 holds 0, 5, 10, 15,
  // lane 2 holds 1, 6, 11, 12 and lane 3 holds 2, 7, 8, 13.
  r0 = _mm_shuffle_epi32(r0, _MM_SHUFFLE(2, 1, 0, 3));
  r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(0, 3, 2, 1));
  r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(1, 0, 3, 2));
}

// Exact inverse of diagonalize. r0 and r2 rotate one lane back the other way, and r3, whose halves
// were swapped, is restored by the same shuffle.
KS_SSE41_INLINE void undiagonalize(__m128i& r0, __m128i& r2, __m128i& r3) {
  r0 = _mm_shuffle_epi32(r0, _MM_SHUFFLE(0, 3, 2, 1));
  r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(2, 1, 0, 3));
  r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(1, 0, 3, 2));
}

// m0..m3 hold message words 0-3 .. 12-15 in the current round's order.
KS_SSE41_INLINE void round_rows(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i m0, __m128i m1,
                                __m128i m2, __m128i m3) {
  // Column step: the even pick of m0 and m1 gives message words 0, 2, 4, 6, one per column G, and
  // the odd pick gives 1, 3, 5, 7.
  g_half1(r0, r1, r2, r3, KS_SHUFFLE_PS(m0, m1, _MM_SHUFFLE(2, 0, 2, 0)));
  g_half2(r0, r1, r2, r3, KS_SHUFFLE_PS(m0, m1, _MM_SHUFFLE(3, 1, 3, 1)));
  diagonalize(r0, r2, r3);
  // Diagonal step: the even words of m2 and m3 are 8, 10, 12, 14. They are rotated to 14, 8, 10,
  // 12 because lane 0 carries the fourth diagonal and needs word 14.
  g_half1(r0, r1, r2, r3, _mm_shuffle_epi32(KS_SHUFFLE_PS(m2, m3, _MM_SHUFFLE(2, 0, 2, 0)), _MM_SHUFFLE(2, 1, 0, 3)));
  g_half2(r0, r1, r2, r3, _mm_shuffle_epi32(KS_SHUFFLE_PS(m2, m3, _MM_SHUFFLE(3, 1, 3, 1)), _MM_SHUFFLE(2, 1, 0, 3)));
  undiagonalize(r0, r2, r3);
}

// Applies the message permutation to the four message rows.
KS_SSE41_INLINE void permute_rows(__m128i& m0, __m128i& m1, __m128i& m2, __m128i& m3) {
  // new row 0 = (s2, s6, s3, s10)
  __m128i a = _mm_shuffle_epi32(KS_SHUFFLE_PS(m0, m1, _MM_SHUFFLE(2, 2, 3, 2)), _MM_SHUFFLE(0, 1, 2, 0));
  // Mask 0xC0 selects 16-bit halves 6 and 7, that is 32-bit lane 3, replacing the duplicate s2
  // with s10.
  a = _mm_blend_epi16(a, _mm_shuffle_epi32(m2, _MM_SHUFFLE(2, 2, 2, 2)), 0xC0);
  // new row 1 = (s7, s0, s4, s13)
  __m128i b = _mm_shuffle_epi32(KS_SHUFFLE_PS(m1, m0, _MM_SHUFFLE(0, 0, 0, 3)), _MM_SHUFFLE(0, 1, 2, 0));
  // Same pattern: lane 3 takes s13 in place of the duplicate s7.
  b = _mm_blend_epi16(b, _mm_shuffle_epi32(m3, _MM_SHUFFLE(1, 1, 1, 1)), 0xC0);
  // new row 2 = (s1, s11, s12, s5)
  __m128i c = _mm_blend_epi16(KS_SHUFFLE_PS(m0, m1, _MM_SHUFFLE(1, 1, 1, 1)),
                              KS_SHUFFLE_PS(m2, m3, _MM_SHUFFLE(0, 0, 3, 3)), 0x3C);
  // new row 3 = (s9, s14, s15, s8)
  __m128i d = _mm_shuffle_epi32(KS_SHUFFLE_PS(m2, m3, _MM_SHUFFLE(3, 2, 0, 1)), _MM_SHUFFLE(1, 3, 2, 0));
  // All four new rows are built in temporaries first because each of them reads three of the old
  // rows.
  m0 = a;
  m1 = b;
  m2 = c;
  m3 = d;
}

// Runs all seven rounds and leaves the final state in r0..r3 without the feed-forward, so the cv
// and xof entry points can each finish it their own way. All 64 bytes of block are read whatever
// block_len says.
KS_SSE41_INLINE void compress_rows(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, const std::uint32_t cv[8],
                                   const std::uint8_t* block, std::uint32_t block_len, std::uint64_t counter,
                                   std::uint32_t flags) {
  r0 = loadu(cv);
  r1 = loadu(cv + 4);
  r2 = _mm_setr_epi32(static_cast<int>(kIv[0]), static_cast<int>(kIv[1]), static_cast<int>(kIv[2]),
                      static_cast<int>(kIv[3]));
  // Row 3 starts as the counter's low and high words, the block length and the flags; row 2 starts
  // as the first four IV words.
  r3 = _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                      static_cast<int>(static_cast<std::uint32_t>(counter >> 32)), static_cast<int>(block_len),
                      static_cast<int>(flags));
  // Message words are loaded straight from memory, with no load_le32, since x86 is little-endian.
  __m128i m0 = loadu(block);
  __m128i m1 = loadu(block + 16);
  __m128i m2 = loadu(block + 32);
  __m128i m3 = loadu(block + 48);
  // Round 0 uses the message in natural order; each later round permutes the rows first, which
  // reproduces kMsgSchedule's rounds 1 to 6.
  round_rows(r0, r1, r2, r3, m0, m1, m2, m3);
  for (int r = 1; r < 7; ++r) {
    permute_rows(m0, m1, m2, m3);
    round_rows(r0, r1, r2, r3, m0, m1, m2, m3);
  }
}

// ---------------------------------------------------------------------------
// Transposed: v[i] holds state word i of four independent chunks.

KS_SSE41_INLINE void g_lanes(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y) {
  // A full G on words a, b, c, d of four chunks. Each state word has its own register here, so
  // columns and diagonals differ only in their indices and need no shuffles.
  v[a] = add(add(v[a], x), v[b]);
  v[d] = rot16(xor3(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor3(v[b], v[c]));
  v[a] = add(add(v[a], y), v[b]);
  v[d] = rot8(xor3(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor3(v[b], v[c]));
}

KS_SSE41_INLINE void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // Turns four rows into four columns: if a..d each hold words 0-3 of one chunk, a afterwards
  // holds word 0 of all four chunks, b holds word 1, and so on. The same call turns the result
  // back.
  __m128i ab_lo = _mm_unpacklo_epi32(a, b);
  __m128i ab_hi = _mm_unpackhi_epi32(a, b);
  __m128i cd_lo = _mm_unpacklo_epi32(c, d);
  __m128i cd_hi = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab_lo, cd_lo);
  b = _mm_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

// Four whole (16-block) chunks.
KS_SSE41 void hash4_chunks(ChunkJob* jobs, const std::uint32_t key[8], std::uint32_t flags) {
  __m128i h[8];
  // Every chunk starts from the key, broadcast into all four lanes.
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  auto lo = [&](int l) { return static_cast<int>(static_cast<std::uint32_t>(jobs[l].counter)); };
  auto hi = [&](int l) { return static_cast<int>(static_cast<std::uint32_t>(jobs[l].counter >> 32)); };
  // Each lane keeps its own chunk counter, which is the same for all 16 blocks of that chunk.
  const __m128i counter_lo = _mm_setr_epi32(lo(0), lo(1), lo(2), lo(3));
  const __m128i counter_hi = _mm_setr_epi32(hi(0), hi(1), hi(2), hi(3));
  for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
    __m128i m[16];
    // After the transpose, m[k] holds message word k of block b in all four chunks, matching the
    // indices that kMsgSchedule yields.
    for (int q = 0; q < 4; ++q) {
      m[4 * q + 0] = loadu(jobs[0].blocks[b] + 16 * q);
      m[4 * q + 1] = loadu(jobs[1].blocks[b] + 16 * q);
      m[4 * q + 2] = loadu(jobs[2].blocks[b] + 16 * q);
      m[4 * q + 3] = loadu(jobs[3].blocks[b] + 16 * q);
      transpose4(m[4 * q + 0], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    // The lanes can share flags and the constant length of 64 only because all four are whole
    // chunks: block 0 starts each of them and block 15 ends each of them.
    std::uint32_t f = flags;
    if (b == 0) f |= kChunkStart;
    if (b + 1 == kBlocksPerChunk) f |= kChunkEnd;
    __m128i v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = _mm_set1_epi32(static_cast<int>(kIv[i]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = _mm_set1_epi32(static_cast<int>(kBlockLen));
    v[15] = _mm_set1_epi32(static_cast<int>(f));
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
    // Feed-forward: words 0-7 XOR words 8-15 become each lane's chaining value for the next block.
    for (int i = 0; i < 8; ++i) h[i] = xor3(v[i], v[i + 8]);
  }
  // Transposing back makes h[l] hold words 0-3 and h[4+l] hold words 4-7 of lane l's result.
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (int l = 0; l < 4; ++l) {
    storeu(jobs[l].cv, h[l]);
    storeu(jobs[l].cv + 4, h[4 + l]);
  }
}

// One step of four independent chains, each lane with its own chaining
// value, block, counter, length and flags.
KS_SSE41 void step4_lanes(LaneState<4>& st) {
  // run_lanes points empty lanes at kZeroBlock with length and flags 0; they are compressed like
  // the rest and their output is never read back.
  __m128i m[16];
  for (int q = 0; q < 4; ++q) {
    m[4 * q + 0] = loadu(st.blocks[0] + 16 * q);
    m[4 * q + 1] = loadu(st.blocks[1] + 16 * q);
    m[4 * q + 2] = loadu(st.blocks[2] + 16 * q);
    m[4 * q + 3] = loadu(st.blocks[3] + 16 * q);
    transpose4(m[4 * q + 0], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
  }
  __m128i v[16];
  // The aligned loads rely on LaneState's alignas(32) rows; st.h already holds each lane's running
  // chaining value, word-transposed.
  for (int i = 0; i < 8; ++i) v[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(st.h[i]));
  for (int i = 0; i < 4; ++i) v[8 + i] = _mm_set1_epi32(static_cast<int>(kIv[i]));
  v[12] = _mm_load_si128(reinterpret_cast<const __m128i*>(st.counter_lo));
  v[13] = _mm_load_si128(reinterpret_cast<const __m128i*>(st.counter_hi));
  v[14] = _mm_load_si128(reinterpret_cast<const __m128i*>(st.block_len));
  v[15] = _mm_load_si128(reinterpret_cast<const __m128i*>(st.flags));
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
  // run_lanes reads these chaining values back from st.h when a chain ends, or feeds them into the
  // lane's next block.
  for (int i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(st.h[i]), xor3(v[i], v[i + 8]));
}

// hash4_chunks hard-codes 16 blocks of 64 bytes, so only chunks of exactly that shape may go
// through it.
bool whole_chunk(const ChunkJob& job) { return job.nblocks == kBlocksPerChunk && job.last_len == kBlockLen; }

void sse41_hash_chunks(ChunkJob* jobs, std::size_t n, const std::uint32_t key[8], std::uint32_t flags) {
  std::size_t i = 0;
  // Batches are taken only from the front: the first group of four holding a partial chunk, and
  // everything after it, goes one chunk at a time. With ten whole chunks, 0-3 and 4-7 run batched
  // and 8 and 9 run serially.
  while (n - i >= 4 && whole_chunk(jobs[i]) && whole_chunk(jobs[i + 1]) && whole_chunk(jobs[i + 2]) &&
         whole_chunk(jobs[i + 3])) {
    hash4_chunks(jobs + i, key, flags);
    i += 4;
  }
  for (; i < n; ++i) hash_chunk_serial(sse41_compress_cv, jobs[i], key, flags);
}

void sse41_hash_lanes_impl(LaneJob* const* jobs, std::size_t n) {
  // A single chain would fill one lane of four, so the row-wise path is cheaper for it; with n of
  // 0 nothing runs.
  if (n <= 1) {
    for (std::size_t i = 0; i < n; ++i) hash_lane_serial(sse41_compress_cv, *jobs[i]);
  } else {
    run_lanes<4>(jobs, n, step4_lanes);
  }
}

const Backend kSse41BackendFull = {"sse41", sse41_compress_cv, sse41_compress_xof, sse41_hash_chunks,
                                   sse41_hash_lanes_impl};

}  // namespace

// Exported wrapper around the anonymous-namespace function, so the table entry and outside callers
// reach the same code.
void sse41_hash_lanes(LaneJob* const* jobs, std::size_t n) { sse41_hash_lanes_impl(jobs, n); }

KS_SSE41 void sse41_compress_cv(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                                std::uint64_t counter, std::uint32_t flags) {
  __m128i r0, r1, r2, r3;
  compress_rows(r0, r1, r2, r3, cv, block, block_len, counter, flags);
  // The chaining value is state words 0-7 XOR words 8-15, written over cv.
  storeu(cv, xor3(r0, r2));
  storeu(cv + 4, xor3(r1, r3));
}

KS_SSE41 void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                                 std::uint32_t block_len, std::uint64_t counter, std::uint32_t flags,
                                 std::uint8_t out[kBlockLen]) {
  __m128i r0, r1, r2, r3;
  compress_rows(r0, r1, r2, r3, cv, block, block_len, counter, flags);
  storeu(out, xor3(r0, r2));
  storeu(out + 16, xor3(r1, r3));
  // Words 8-15 of the full output are state words 8-15 XOR the input chaining value, read again
  // from cv.
  storeu(out + 32, xor3(r2, loadu(cv)));
  storeu(out + 48, xor3(r3, loadu(cv + 4)));
}

const Backend* sse41_backend() { return &kSse41BackendFull; }

}  // namespace kestrune::proto::blake3_detail

#else

namespace kestrune::proto::blake3_detail {
// Other targets still define the function, so callers link against it and test for nullptr.
const Backend* sse41_backend() { return nullptr; }
}  // namespace kestrune::proto::blake3_detail

#endif
