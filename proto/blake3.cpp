/*
 * BLAKE3 hashing with a portable backend and CPU-selected SIMD backends. The one-shot functions go
 * through hash_split. It views head and body as one input, hashes whole chunks in groups through
 * the backend, merges chaining values on a CvStack, and folds the stack into an Output that yields
 * the root bytes. Blake3Hasher does the same incrementally, keeping the open chunk and its stack
 * in members, and finalize() is const. blake3_keyed_hash_16_many spreads short keyed tags over the
 * backend's lanes. The backend is detected once and can be overridden through an atomic test hook.
 */
#include "proto/blake3.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "proto/blake3_backend.h"

namespace kestrune::proto {
namespace blake3_detail {
namespace {

// Used only with n of 16, 12, 8 and 7. n = 0 would shift by 32, which is undefined for a 32-bit
// value.
inline std::uint32_t rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes two message words into the four state words a, b, c and d with the fixed rotations 16, 12,
// 8 and 7.
inline void g(std::uint32_t v[16], int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr32(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr32(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr32(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr32(v[b] ^ v[c], 7);
}

// The 16-word state starts as the chaining value, the first four IV words, the counter's low and
// high halves, the block length and the flags. Each kMsgSchedule row then drives one round: four
// G's on the columns, then four on the diagonals, taking message words in that row's order.
void compress_state(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                    std::uint32_t block_len, std::uint64_t counter, std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kIv[i];
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (const auto& s : kMsgSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

// Overwrites cv in place with the state's two halves XORed together.
void portable_compress_cv(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                          std::uint64_t counter, std::uint32_t flags) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// Writes 64 output bytes. The first 32 are the same as compress_cv's result, and the second 32 are
// the upper state half XORed with the input cv, which is left unchanged.
void portable_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
                           std::uint64_t counter, std::uint32_t flags, std::uint8_t out[kBlockLen]) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store_le32(out + 4 * i, v[i] ^ v[i + 8]);
    store_le32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void portable_hash_chunks(ChunkJob* jobs, std::size_t n, const std::uint32_t key[8], std::uint32_t flags) {
  // Hashes the jobs one after another through the shared serial helper. hash_chunks leaves each
  // job's chaining value in its cv.
  for (std::size_t i = 0; i < n; ++i) hash_chunk_serial(portable_compress_cv, jobs[i], key, flags);
}

}  // namespace

// Its final entry is null.
const Backend kPortableBackend = {"portable", portable_compress_cv, portable_compress_xof, portable_hash_chunks,
                                  nullptr};

}  // namespace blake3_detail

namespace {

using namespace blake3_detail;

// Tries the widest backend first. Each needs its own CPU flags and a non-null accessor, and
// otherwise the next one is tried. Builds that are not x86 always get the portable backend.
const Backend* detect_backend() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("sse4.1") && avx512_backend() != nullptr) {
    return avx512_backend();
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1") && avx2_backend() != nullptr) {
    return avx2_backend();
  }
  if (__builtin_cpu_supports("sse4.1") && sse41_backend() != nullptr) return sse41_backend();
#endif
  return &kPortableBackend;
}

const Backend* detected_backend() {
  // Function-local static initialisation runs exactly once, even with concurrent first calls.
  static const Backend* const detected = detect_backend();
  return detected;
}

std::atomic<const Backend*> g_forced_backend{nullptr};

// A forced backend overrides detection. Callers read this once into a local, so one hash_split
// call uses a single backend from start to end.
const Backend& backend() {
  const Backend* forced = g_forced_backend.load(std::memory_order_relaxed);
  return forced != nullptr ? *forced : *detected_backend();
}

// Reads 32 bytes as eight little-endian words.
void words_from_key(const std::uint8_t* key, std::uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = load_le32(key + 4 * i);
}

// Writes n words as 4n little-endian bytes. n = 4 gives a 16-byte tag.
void words_to_bytes(const std::uint32_t* w, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) store_le32(out + 4 * i, w[i]);
}

// A node whose output is not yet known to be a chaining value or the root.
struct Output {
  // The inputs of a pending final compression: the input chaining value and a zero-padded block,
  // of which block_len bytes are real. counter is used only by chaining_value; root_bytes counts
  // output blocks from 0.
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint32_t block_len;
  std::uint64_t counter;
  std::uint32_t flags;

  // Compresses a copy, so the Output can also be used for root_bytes.
  void chaining_value(const Backend& be, std::uint32_t out[8]) const {
    std::memcpy(out, cv, 32);
    be.compress_cv(out, block, block_len, counter, flags);
  }

  // Up to 32 bytes come from one compression with counter 0 and the root flag, truncated, and an
  // empty span copies nothing. Longer output takes 64-byte blocks with output counters 0, 1, ….
  // For example, 100 bytes take block 0 whole and the first 36 bytes of block 1 through tmp.
  void root_bytes(const Backend& be, std::span<std::uint8_t> out) const {
    if (out.size() <= 32) {
      std::uint32_t h[8];
      std::memcpy(h, cv, 32);
      be.compress_cv(h, block, block_len, 0, flags | kRoot);
      std::uint8_t bytes[32];
      words_to_bytes(h, 8, bytes);
      if (!out.empty()) std::memcpy(out.data(), bytes, out.size());
      return;
    }
    std::uint64_t output_counter = 0;
    std::size_t off = 0;
    while (off < out.size()) {
      std::size_t take = std::min(kBlockLen, out.size() - off);
      if (take == kBlockLen) {
        be.compress_xof(cv, block, block_len, output_counter, flags | kRoot, out.data() + off);
      } else {
        std::uint8_t tmp[kBlockLen];
        be.compress_xof(cv, block, block_len, output_counter, flags | kRoot, tmp);
        std::memcpy(out.data() + off, tmp, take);
      }
      off += take;
      ++output_counter;
    }
  }
};

// The block is left's 32 bytes then right's, keyed by key, with counter 0 and the parent flag. The
// returned Output can become a chaining value or the root.
Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                     std::uint32_t flags) {
  Output o;
  std::memcpy(o.cv, key, 32);
  words_to_bytes(left, 8, o.block);
  words_to_bytes(right, 8, o.block + 32);
  o.block_len = kBlockLen;
  o.counter = 0;
  o.flags = flags | kParent;
  return o;
}

// Subtrees completed so far, merged as soon as a sibling is complete. Only
// chunks known not to be the last one are ever pushed, so no merge can
// produce the root too early.
struct CvStack {
  // References the caller's storage, so the same merging serves hash_split's locals and a hasher's
  // members. Capacity is 54 entries, and the stack holds one entry per set bit in the chunk count.
  std::uint32_t (&entries)[54][8];
  std::uint8_t& len;

  // total_chunks counts the chunks pushed so far including this one, and must be nonzero. Each
  // trailing zero bit means a finished pair to merge. For example, the 4th chunk (binary 100)
  // merges with chunk 3's entry, then with the entry for chunks 1–2, which turns two entries into
  // one.
  void push(const Backend& be, const std::uint32_t chunk_cv[8], std::uint64_t total_chunks,
            const std::uint32_t key[8], std::uint32_t flags) {
    std::uint32_t cv[8];
    std::memcpy(cv, chunk_cv, 32);
    while ((total_chunks & 1) == 0) {
      --len;
      parent_output(entries[len], cv, key, flags).chaining_value(be, cv);
      total_chunks >>= 1;
    }
    std::memcpy(entries[len], cv, 32);
    ++len;
  }
};

// Folds the completed subtrees (at least one) onto the chaining value of the
// final node; the result is the root.
Output fold_stack(const Backend& be, const std::uint32_t (*entries)[8], std::size_t len, const std::uint32_t last_cv[8],
                  const std::uint32_t key[8], std::uint32_t flags) {
  // Merges from the top of the stack down, with the accumulated subtree as the right child. For
  // example, entries [A, B] and last L give parent(A, cv(parent(B, L))). The last parent is
  // returned unreduced so the caller can take root bytes from it.
  std::uint32_t right[8];
  std::memcpy(right, last_cv, 32);
  for (std::size_t i = len; i-- > 1;) parent_output(entries[i], right, key, flags).chaining_value(be, right);
  return parent_output(entries[0], right, key, flags);
}

// head || body viewed as one input, handed out block by block; only a block
// that straddles the two pieces or is the padded tail gets copied.
struct SplitInput {
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> body;
  std::size_t total;
  std::uint8_t* straddle_buf;
  std::uint8_t* tail_buf;

  // A full block lying wholly inside head or inside body is returned in place. Any other block is
  // copied, zero-padded, into tail_buf if it reaches the end, or else into straddle_buf. Only one
  // block can cross the head/body boundary, so each buffer is needed for at most one block. At off
  // == total (empty input) the result is an all-padding tail block.
  const std::uint8_t* block(std::size_t off) const {
    std::size_t len = std::min(kBlockLen, total - off);
    if (len == kBlockLen) {
      if (off + kBlockLen <= head.size()) return head.data() + off;
      if (off >= head.size()) return body.data() + (off - head.size());
    }
    std::uint8_t* buf = (off + kBlockLen >= total) ? tail_buf : straddle_buf;
    std::memset(buf, 0, kBlockLen);
    std::size_t done = 0;
    if (off < head.size()) {
      done = std::min(len, head.size() - off);
      std::memcpy(buf, head.data() + off, done);
    }
    if (done < len) {
      std::memcpy(buf + done, body.data() + (off + done - head.size()), len - done);
    }
    return buf;
  }

  // Requires start <= total. For example, len 100 gives 2 blocks with last_len 36, len 1024 gives
  // 16 blocks with last_len 64, and empty input gives one block with last_len 0. The block
  // pointers stay valid only as long as the two scratch buffers.
  void fill_job(ChunkJob& job, std::uint64_t chunk) const {
    std::size_t start = chunk * kChunkLen;
    std::size_t len = std::min(kChunkLen, total - start);
    job.counter = chunk;
    job.nblocks = len == 0 ? 1 : static_cast<std::uint32_t>((len + kBlockLen - 1) / kBlockLen);
    job.last_len = static_cast<std::uint32_t>(len - (job.nblocks - 1) * kBlockLen);
    for (std::uint32_t b = 0; b < job.nblocks; ++b) job.blocks[b] = block(start + b * kBlockLen);
  }
};

// Number of chunks given to the backend's hash_chunks in one call.
constexpr std::size_t kJobGroup = 8;

void hash_split(const std::uint32_t key[8], std::uint32_t flags, std::span<const std::uint8_t> head,
                std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
  const Backend& be = backend();
  alignas(64) std::uint8_t straddle_buf[kBlockLen];
  alignas(64) std::uint8_t tail_buf[kBlockLen];
  const SplitInput in{head, body, head.size() + body.size(), straddle_buf, tail_buf};

  // An input of one chunk or less, empty included, is its own root. All blocks but the last are
  // compressed with counter 0, the first one with the chunk-start flag. The last block stays in an
  // Output with the chunk-end flag, plus chunk-start if it is also the first, and root_bytes adds
  // the root flag.
  if (in.total <= kChunkLen) {
    ChunkJob job;
    in.fill_job(job, 0);
    std::memcpy(job.cv, key, 32);
    std::uint32_t last = job.nblocks - 1;
    for (std::uint32_t b = 0; b < last; ++b) {
      be.compress_cv(job.cv, job.blocks[b], kBlockLen, 0, flags | (b == 0 ? kChunkStart : 0));
    }
    Output o;
    std::memcpy(o.cv, job.cv, 32);
    std::memcpy(o.block, job.blocks[last], kBlockLen);
    o.block_len = job.last_len;
    o.counter = 0;
    o.flags = flags | kChunkEnd | (last == 0 ? kChunkStart : 0);
    o.root_bytes(be, out);
    return;
  }

  const std::uint64_t nchunks = (in.total + kChunkLen - 1) / kChunkLen;
  std::uint32_t entries[54][8];
  std::uint8_t stack_len = 0;
  CvStack stack{entries, stack_len};
  // Always overwritten: this path has at least two chunks.
  std::uint32_t last_cv[8] = {};
  ChunkJob jobs[kJobGroup];
  for (std::uint64_t first = 0; first < nchunks; first += kJobGroup) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kJobGroup, nchunks - first));
    for (std::size_t i = 0; i < n; ++i) in.fill_job(jobs[i], first + i);
    be.hash_chunks(jobs, n, key, flags);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t chunk = first + i;
      // The last chunk's chaining value is held back for fold_stack. Every earlier chunk is pushed
      // with its count, chunk + 1.
      if (chunk + 1 == nchunks) {
        std::memcpy(last_cv, jobs[i].cv, 32);
      } else {
        stack.push(be, jobs[i].cv, chunk + 1, key, flags);
      }
    }
  }
  fold_stack(be, entries, stack_len, last_cv, key, flags).root_bytes(be, out);
}

// Hashes the context string under the IV with the derive-key-context flag. The 32-byte result
// becomes the key words for derive-key mode.
void context_key(std::string_view context, std::uint32_t out[8]) {
  std::uint8_t bytes[32];
  std::span<const std::uint8_t> ctx(reinterpret_cast<const std::uint8_t*>(context.data()), context.size());
  hash_split(kIv, kDeriveKeyContext, {}, ctx, bytes);
  words_from_key(bytes, out);
}

}  // namespace

Blake3Hasher::Blake3Hasher(const std::uint32_t key[8], std::uint32_t flags) noexcept
    : chunk_counter_(0), flags_(flags), block_len_(0), blocks_compressed_(0), stack_len_(0) {
  std::memcpy(key_, key, 32);
  // The first chunk's chaining value starts as the key.
  std::memcpy(cv_, key, 32);
}

Blake3Hasher Blake3Hasher::new_default() noexcept { return Blake3Hasher(kIv, 0); }

Blake3Hasher Blake3Hasher::new_keyed(std::span<const std::uint8_t, kBlake3KeyLen> key) noexcept {
  std::uint32_t words[8];
  words_from_key(key.data(), words);
  return Blake3Hasher(words, kKeyedHash);
}

Blake3Hasher Blake3Hasher::new_derive_key(std::string_view context) noexcept {
  std::uint32_t words[8];
  context_key(context, words);
  return Blake3Hasher(words, kDeriveKeyMaterial);
}

void Blake3Hasher::push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) noexcept {
  // Wraps the hasher's own stack members, so merging works the same as in hash_split.
  CvStack{cv_stack_, stack_len_}.push(backend(), cv, total_chunks, key_, flags_);
}

// Called by update only when a full chunk is buffered and more input follows. A full final chunk
// therefore stays for finalize, which can still make it the root or the last chunk.
void Blake3Hasher::finish_chunk() noexcept {
  const Backend& be = backend();
  std::uint32_t cv[8];
  std::memcpy(cv, cv_, 32);
  // A full chunk: the buffered block is the 16th, so never the first.
  be.compress_cv(cv, block_, kBlockLen, chunk_counter_, flags_ | kChunkEnd);
  push_chunk_cv(cv, chunk_counter_ + 1);
  ++chunk_counter_;
  std::memcpy(cv_, key_, 32);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Each pass finishes a pending full chunk, then hashes whole chunks straight from data, or
// compresses blocks in place, or buffers bytes. A full buffered block is compressed only once more
// input exists, so the input's last block is always buffered for finalize.
void Blake3Hasher::update(std::span<const std::uint8_t> data) noexcept {
  const Backend& be = backend();
  while (!data.empty()) {
    if (chunk_len() == kChunkLen) finish_chunk();

    // Whole chunks straight from the caller's buffer, side by side; the
    // last byte stays behind so the final chunk is never taken for inner.
    if (chunk_len() == 0 && data.size() > kChunkLen) {
      // Holds back at least one byte. For example, 2048 bytes at a chunk boundary give 1 chunk
      // here and leave 1024 bytes, and 2049 bytes give 2 chunks.
      std::size_t nchunks = (data.size() - 1) / kChunkLen;
      ChunkJob jobs[kJobGroup];
      std::size_t done = 0;
      while (done < nchunks) {
        std::size_t n = std::min(kJobGroup, nchunks - done);
        for (std::size_t i = 0; i < n; ++i) {
          ChunkJob& job = jobs[i];
          const std::uint8_t* base = data.data() + (done + i) * kChunkLen;
          for (std::size_t b = 0; b < kBlocksPerChunk; ++b) job.blocks[b] = base + b * kBlockLen;
          job.counter = chunk_counter_ + i;
          job.nblocks = kBlocksPerChunk;
          job.last_len = kBlockLen;
        }
        be.hash_chunks(jobs, n, key_, flags_);
        for (std::size_t i = 0; i < n; ++i) {
          push_chunk_cv(jobs[i].cv, chunk_counter_ + 1);
          ++chunk_counter_;
        }
        done += n;
      }
      data = data.subspan(nchunks * kChunkLen);
      continue;
    }

    if (block_len_ == kBlockLen) {
      be.compress_cv(cv_, block_, kBlockLen, chunk_counter_, flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
      ++blocks_compressed_;
      block_len_ = 0;
    }
    if (block_len_ == 0) {
      // Compresses straight from data while more than a block remains. It stops with the chunk's
      // last block slot still free, so that block goes through block_ and finish_chunk.
      while (data.size() > kBlockLen && std::size_t{blocks_compressed_} + 1 < kBlocksPerChunk) {
        be.compress_cv(cv_, data.data(), kBlockLen, chunk_counter_,
                       flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
        ++blocks_compressed_;
        data = data.subspan(kBlockLen);
      }
    }
    std::size_t take = std::min(kBlockLen - block_len_, data.size());
    std::memcpy(block_ + block_len_, data.data(), take);
    // block_len_ never exceeds kBlockLen, because take is bounded by the room left in the block.
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    data = data.subspan(take);
  }
}

// Reads state only, so update may continue afterwards. An untouched hasher yields an empty chunk
// with the start and end flags, which is the hash of empty input. With no earlier chunks the open
// chunk is the root. Otherwise its chaining value is folded onto the stack.
void Blake3Hasher::finalize(std::span<std::uint8_t> out) const noexcept {
  const Backend& be = backend();
  Output o;
  std::memcpy(o.cv, cv_, 32);
  std::memset(o.block, 0, kBlockLen);
  // Zero-fills first so that only block_len_ bytes of block_ are used.
  std::memcpy(o.block, block_, block_len_);
  o.block_len = block_len_;
  o.counter = chunk_counter_;
  o.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  if (stack_len_ > 0) {
    std::uint32_t last_cv[8];
    o.chaining_value(be, last_cv);
    o = fold_stack(be, cv_stack_, stack_len_, last_cv, key_, flags_);
  }
  o.root_bytes(be, out);
}

void blake3_hash(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  hash_split(kIv, 0, {}, in, out);
}

void blake3_keyed_hash(std::span<const std::uint8_t, kBlake3KeyLen> key, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out) noexcept {
  std::uint32_t words[8];
  words_from_key(key.data(), words);
  // The key bytes become the key words, and the keyed-hash flag is set on every compression.
  hash_split(words, kKeyedHash, {}, in, out);
}

void blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material,
                       std::span<std::uint8_t> out) noexcept {
  std::uint32_t words[8];
  context_key(context, words);
  // Two stages: the context gives a key, which then hashes the material with the
  // derive-key-material flag.
  hash_split(words, kDeriveKeyMaterial, {}, material, out);
}

void blake3_keyed_hash_16(std::span<const std::uint8_t, kBlake3KeyLen> key, std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> body, std::span<std::uint8_t, 16> out) noexcept {
  std::uint32_t words[8];
  words_from_key(key.data(), words);
  // Hashes head followed by body without joining them. The 16-byte output goes through root_bytes'
  // single-compression path.
  hash_split(words, kKeyedHash, head, body, out);
}

namespace {

// Messages tagged together: up to two chunks each (every tunnel packet), so
// one pass over the chunk chains and one over the roots of two-chunk messages.
constexpr std::size_t kManySlice = 32;

// A message of up to two chunks gets one lane per chunk, and a larger one is hashed alone. Lanes
// carry their flags, with extra first_flags and last_flags for the first and last block. A
// one-chunk message sets the root flag on its last block, so its lane result is already the tag. A
// two-chunk message needs a second pass over parent lanes. Each message has its own scratch
// because block pointers must stay valid until hash_lanes runs.
void tag_slice(const Backend& be, std::span<const TagJob> jobs) {
  struct Scratch {
    alignas(64) std::uint8_t straddle[kBlockLen];
    alignas(64) std::uint8_t tail[kBlockLen];
    alignas(64) std::uint8_t parent[kBlockLen];
  };
  Scratch scratch[kManySlice];
  LaneJob lanes[2 * kManySlice];
  LaneJob* order[2 * kManySlice] = {};
  // Lane of each message's (first) chunk; -1 for a message hashed on its own.
  int first_lane[kManySlice];
  std::size_t nlanes = 0;

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TagJob& job = jobs[i];
    const SplitInput in{job.head, job.body, job.head.size() + job.body.size(), scratch[i].straddle, scratch[i].tail};
    if (in.total > 2 * kChunkLen) {
      first_lane[i] = -1;
      blake3_keyed_hash_16(std::span<const std::uint8_t, kBlake3KeyLen>(job.key, kBlake3KeyLen), job.head, job.body,
                           std::span<std::uint8_t, 16>(job.out, 16));
      continue;
    }
    first_lane[i] = static_cast<int>(nlanes);
    const bool one_chunk = in.total <= kChunkLen;
    for (std::uint64_t c = 0; c < (one_chunk ? 1u : 2u); ++c) {
      ChunkJob cj;
      in.fill_job(cj, c);
      LaneJob& lane = lanes[nlanes++];
      std::memcpy(lane.blocks, cj.blocks, sizeof(const std::uint8_t*) * cj.nblocks);
      words_from_key(job.key, lane.cv);
      lane.counter = c;
      lane.nblocks = cj.nblocks;
      lane.last_len = cj.last_len;
      lane.flags = kKeyedHash;
      lane.first_flags = kChunkStart;
      lane.last_flags = kChunkEnd | (one_chunk ? kRoot : 0);
    }
  }

  // Longest chains first, so the lanes run out together (counted by block count: no buffer
  // to allocate).
  std::size_t start[kBlocksPerChunk + 2] = {};
  // A counting sort by block count: 16 blocks fall in bucket 1 and 1 block in bucket 16. Prefix
  // sums give bucket ends, and filling from the back keeps equal lanes in input order. For
  // example, lanes of 16, 1 and 16 blocks are ordered 0, 2, 1.
  for (std::size_t i = 0; i < nlanes; ++i) ++start[kBlocksPerChunk + 1 - lanes[i].nblocks];
  for (std::size_t k = 1; k < std::size(start); ++k) start[k] += start[k - 1];
  for (std::size_t i = nlanes; i-- > 0;) order[--start[kBlocksPerChunk + 1 - lanes[i].nblocks]] = &lanes[i];
  be.hash_lanes(order, nlanes);

  // Roots of the two-chunk messages: the parent of their two chunks.
  std::size_t nparents = 0;
  LaneJob* parents[kManySlice] = {};
  std::uint8_t* parent_out[kManySlice] = {};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (first_lane[i] < 0) continue;
    const LaneJob& left = lanes[first_lane[i]];
    const bool one_chunk = (left.last_flags & kRoot) != 0;
    if (one_chunk) {
      // The root hash's first four words are the 16-byte tag.
      words_to_bytes(left.cv, 4, jobs[i].out);
      continue;
    }
    const LaneJob& right = lanes[first_lane[i] + 1];
    // Both chunk results are copied out before the left slot is overwritten with the parent.
    words_to_bytes(left.cv, 8, scratch[i].parent);
    words_to_bytes(right.cv, 8, scratch[i].parent + 32);
    // The chunk lanes are read; their slots now hold the parents.
    LaneJob& p = lanes[first_lane[i]];
    p.blocks[0] = scratch[i].parent;
    words_from_key(jobs[i].key, p.cv);
    p.counter = 0;
    p.nblocks = 1;
    p.last_len = kBlockLen;
    p.flags = kKeyedHash | kParent;
    p.first_flags = 0;
    p.last_flags = kRoot;
    parent_out[nparents] = jobs[i].out;
    parents[nparents++] = &p;
  }
  be.hash_lanes(parents, nparents);
  for (std::size_t k = 0; k < nparents; ++k) words_to_bytes(parents[k]->cv, 4, parent_out[k]);
}

}  // namespace

void blake3_keyed_hash_16_many(std::span<const TagJob> jobs) noexcept {
  const Backend& be = backend();
  // Without hash_lanes, or with fewer than two jobs, each tag is hashed on its own.
  if (be.hash_lanes == nullptr || jobs.size() < 2) {
    for (const TagJob& job : jobs) {
      blake3_keyed_hash_16(std::span<const std::uint8_t, kBlake3KeyLen>(job.key, kBlake3KeyLen), job.head, job.body,
                           std::span<std::uint8_t, 16>(job.out, 16));
    }
    return;
  }
  for (std::size_t first = 0; first < jobs.size(); first += kManySlice) {
    // Slices of at most kManySlice jobs, which is the size of tag_slice's fixed arrays.
    tag_slice(be, jobs.subspan(first, std::min(kManySlice, jobs.size() - first)));
  }
}

const char* blake3_backend_name() noexcept { return backend().name; }

void blake3_force_portable_for_testing(bool on) noexcept {
  // Hashes already running keep the backend they loaded.
  g_forced_backend.store(on ? &kPortableBackend : nullptr, std::memory_order_relaxed);
}

// A null or empty name clears the override. Otherwise only backends this CPU supports can match by
// name. An unknown or unsupported name returns false and leaves the override as it was.
bool blake3_force_backend_for_testing(const char* name) noexcept {
  if (name == nullptr || *name == '\0') {
    g_forced_backend.store(nullptr, std::memory_order_relaxed);
    return true;
  }
  const Backend* candidates[] = {&kPortableBackend, nullptr, nullptr, nullptr};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) candidates[1] = sse41_backend();
  if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2")) candidates[2] = avx2_backend();
  if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512vl")) {
    candidates[3] = avx512_backend();
  }
#endif
  for (const Backend* c : candidates) {
    if (c != nullptr && std::strcmp(c->name, name) == 0) {
      g_forced_backend.store(c, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

}  // namespace kestrune::proto
