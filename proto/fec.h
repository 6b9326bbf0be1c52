#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kestrune::proto {

using Target6 = std::array<std::uint8_t, 6>;

inline constexpr std::size_t kFecGroupSize = 4;
inline constexpr std::size_t kFecMaxProtectedPayload = 1300;
inline constexpr std::size_t kFecMaxBlockMembers = 16;
inline constexpr std::size_t kFecStoreEntries = 256;
inline constexpr std::size_t kFecQueueBlocks = 16;
inline constexpr std::size_t kFecMaxParityBlockLen = 1 + 8 * kFecGroupSize + 2 + 6 + kFecMaxProtectedPayload;  // 1341

// XOR parity over groups of four consecutive protected packets. Storage is allocated at the
// first protected packet, so a session that never uses parity costs a few bytes.
class FecEncoder {
 public:
  FecEncoder();
  ~FecEncoder();
  FecEncoder(FecEncoder&&) noexcept;
  FecEncoder& operator=(FecEncoder&&) noexcept;

  // When this packet completes a group, returns the parity block; the view stays valid until
  // the next call on this encoder. Payloads above 1300 bytes are passed over.
  std::optional<std::span<const std::uint8_t>> add(std::uint64_t seq, const Target6& target6,
                                                   std::span<const std::uint8_t> payload);
  // Discards the open group.
  void reset() noexcept;
  std::size_t open_members() const noexcept { return count_; }

 private:
  void clear_buffer() noexcept;

  std::unique_ptr<std::array<std::uint8_t, kFecMaxParityBlockLen>> block_;
  std::uint16_t parity_len_ = 0;  // longest member so far (6 + payload)
  std::uint16_t dirty_len_ = 0;   // parity bytes of an emitted group, cleared lazily
  std::uint16_t len_xor_ = 0;
  std::uint8_t count_ = 0;
};

struct FecRebuilt {
  std::uint64_t seq = 0;
  Target6 target6{};
  std::span<const std::uint8_t> payload;  // valid until the next call on the decoder
};

class FecDecoder {
 public:
  FecDecoder();
  ~FecDecoder();
  FecDecoder(FecDecoder&&) noexcept;
  FecDecoder& operator=(FecDecoder&&) noexcept;

  std::optional<FecRebuilt> on_data(std::uint64_t seq, const Target6& target6, std::span<const std::uint8_t> payload);
  std::optional<FecRebuilt> on_parity(std::span<const std::uint8_t> block);

  std::size_t stored_packets() const noexcept;
  std::size_t queued_blocks() const noexcept;
  bool has_packet(std::uint64_t seq) const noexcept;

  struct Storage;  // defined in the implementation only

 private:
  Storage& storage();
  std::unique_ptr<Storage> s_;
};

}  // namespace kestrune::proto
