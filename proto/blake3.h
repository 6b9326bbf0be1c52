#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune::proto {

inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3OutLen = 32;

// Incremental BLAKE3. Holds its whole tree state inline (about 1.9 KB), so
// no input length ever allocates; construction touches only the small part.
class Blake3Hasher {
 public:
  static Blake3Hasher new_default() noexcept;
  static Blake3Hasher new_keyed(std::span<const std::uint8_t, kBlake3KeyLen> key) noexcept;
  static Blake3Hasher new_derive_key(std::string_view context) noexcept;

  void update(std::span<const std::uint8_t> data) noexcept;
  // Any output length (extendable output); the hasher may be updated further afterwards.
  void finalize(std::span<std::uint8_t> out) const noexcept;

 private:
  Blake3Hasher(const std::uint32_t key[8], std::uint32_t flags) noexcept;

  std::size_t chunk_len() const noexcept { return std::size_t{blocks_compressed_} * 64 + block_len_; }
  void finish_chunk() noexcept;
  void push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) noexcept;

  std::uint32_t key_[8];
  std::uint32_t cv_[8];
  std::uint64_t chunk_counter_;
  std::uint32_t flags_;
  std::uint8_t block_len_;
  std::uint8_t blocks_compressed_;
  std::uint8_t stack_len_;
  std::uint8_t block_[64];
  // One entry per completed subtree; 2^54 chunks is the most 64-bit lengths allow.
  std::uint32_t cv_stack_[54][8];
};

void blake3_hash(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;
void blake3_keyed_hash(std::span<const std::uint8_t, kBlake3KeyLen> key, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out) noexcept;
void blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material,
                       std::span<std::uint8_t> out) noexcept;

// First 16 bytes of keyed BLAKE3 over head || body, reading body in place:
// the per-packet tag (head = the packet header).
void blake3_keyed_hash_16(std::span<const std::uint8_t, kBlake3KeyLen> key, std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> body, std::span<std::uint8_t, 16> out) noexcept;

// One tag of a batch: blake3_keyed_hash_16(key, head, body) into out. `out`
// may be the tag field of the packet being tagged, but must not overlap head
// or body.
struct TagJob {
  const std::uint8_t* key;  // 32 bytes
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> body;
  std::uint8_t* out;  // 16 bytes
};

// The same tags as blake3_keyed_hash_16 on each job, each job with its own
// key. A packet's first chunk is a chain of 16 dependent compressions, so one
// packet cannot go faster; many packets run side by side, one per SIMD lane.
void blake3_keyed_hash_16_many(std::span<const TagJob> jobs) noexcept;

// "portable", "sse41", "avx2" or "avx512": the compression code in use.
const char* blake3_backend_name() noexcept;
void blake3_force_portable_for_testing(bool on) noexcept;
// Selects a backend by name for tests and benchmarks; false when this CPU or
// build lacks it. nullptr (or "") returns to the detected one.
bool blake3_force_backend_for_testing(const char* name) noexcept;

}  // namespace kestrune::proto
