/*
 * Implements recovery of a single lost packet by XOR parity. FecEncoder folds each packet's 6-byte
 * target and payload into one running XOR buffer, records the packet's sequence number and XORs in
 * its length. After a full group it returns a parity block: a member count byte, 8-byte big-endian
 * sequence numbers, a 16-bit length XOR, then the parity bytes. FecDecoder keeps recent packets in
 * a ring indexed by sequence number, plus a small queue of parity blocks. When a block names
 * exactly one packet the decoder lacks, XORing the other members out of the parity yields that
 * packet's bytes and length, which are stored and returned; blocks still missing two or more
 * members wait in the queue, and on_data retries them when one of their members arrives.
 */
#include "proto/fec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/bytes.h"

namespace kestrune::proto {

namespace {

constexpr std::size_t kParityOffset = 1 + 8 * kFecGroupSize + 2;  // 35

void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoder

FecEncoder::FecEncoder() = default;
FecEncoder::~FecEncoder() = default;
FecEncoder::FecEncoder(FecEncoder&&) noexcept = default;
FecEncoder& FecEncoder::operator=(FecEncoder&&) noexcept = default;

// XOR accumulation needs zeros to start from. Only the prefix written by earlier groups is
// cleared, since no byte past dirty_len_ was touched.
void FecEncoder::clear_buffer() noexcept {
  if (block_ && dirty_len_ > 0) std::memset(block_->data() + kParityOffset, 0, dirty_len_);
  dirty_len_ = 0;
}

// dirty_len_ keeps the largest length seen, so one later memset covers this group and any earlier,
// longer one.
void FecEncoder::reset() noexcept {
  // The open group's bytes become dirty; they are cleared when the next group starts.
  dirty_len_ = std::max(dirty_len_, parity_len_);
  parity_len_ = 0;
  len_xor_ = 0;
  count_ = 0;
}

std::optional<std::span<const std::uint8_t>> FecEncoder::add(std::uint64_t seq, const Target6& target6,
                                                             std::span<const std::uint8_t> payload) {
  if (payload.size() > kFecMaxProtectedPayload) return std::nullopt;
  if (!block_) block_ = std::make_unique<std::array<std::uint8_t, kFecMaxParityBlockLen>>();
  // count_ is 0 only at the start of a group, which is where the previous group's bytes are
  // finally zeroed.
  if (count_ == 0) clear_buffer();
  auto& b = *block_;

  const auto len = static_cast<std::uint16_t>(6 + payload.size());
  // The parity is as long as the longest member. Example: lengths 16 and 26 give parity_len_ 26
  // and len_xor_ 16 ^ 26 = 10.
  parity_len_ = std::max(parity_len_, len);
  std::uint8_t* parity = b.data() + kParityOffset;
  xor_into(parity, target6.data(), 6);
  xor_into(parity + 6, payload.data(), payload.size());
  len_xor_ ^= len;
  base::store_be64(b.data() + 1 + 8 * count_, seq);
  ++count_;
  if (count_ < kFecGroupSize) return std::nullopt;

  b[0] = static_cast<std::uint8_t>(kFecGroupSize);
  base::store_be16(b.data() + 1 + 8 * kFecGroupSize, len_xor_);
  const std::size_t total = kParityOffset + parity_len_;
  // Nothing is cleared yet, so the returned span into b stays readable until the next add begins a
  // new group.
  reset();
  return std::span<const std::uint8_t>(b.data(), total);
}

// ---------------------------------------------------------------------------------------------
// Decoder

struct FecDecoder::Storage {
  struct Slot {
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> bytes;  // target6 ‖ payload; capacity is reused
  };

  // Data store: a ring in insertion order plus an open-addressing index seq -> slot.
  std::array<Slot, kFecStoreEntries> slots;
  std::size_t head = 0;  // oldest
  std::size_t count = 0;

  // With twice as many buckets as slots, the index is at most half full, so every probe loop meets
  // an empty bucket.
  static constexpr std::size_t kIndexSize = 2 * kFecStoreEntries;
  static constexpr std::uint16_t kEmpty = 0xFFFF;
  std::array<std::uint64_t, kIndexSize> index_seq{};
  std::array<std::uint16_t, kIndexSize> index_slot{};

  // Parity queue, oldest first; buffers are pooled.
  std::array<std::vector<std::uint8_t>, kFecQueueBlocks> pool;
  // order[0..queued) lists the live pool buffers oldest first and the rest lists free ones, so a
  // push always uses order[queued].
  std::array<std::uint8_t, kFecQueueBlocks> order{};  // pool indices, oldest first
  std::size_t queued = 0;

  std::vector<std::uint8_t> scratch;

  Storage() {
    index_slot.fill(kEmpty);
    for (std::uint8_t i = 0; i < kFecQueueBlocks; ++i) order[i] = i;
  }

  static std::size_t bucket(std::uint64_t seq) noexcept {
    return static_cast<std::size_t>((seq * 0x9E3779B97F4A7C15ull) >> 55) & (kIndexSize - 1);
  }

  // Linear probing from the home bucket; an empty bucket ends the chain, since no entry with this
  // seq can lie beyond it.
  std::optional<std::size_t> find(std::uint64_t seq) const noexcept {
    for (std::size_t b = bucket(seq);; b = (b + 1) & (kIndexSize - 1)) {
      if (index_slot[b] == kEmpty) return std::nullopt;
      if (index_seq[b] == seq) return index_slot[b];
    }
  }

  void index_insert(std::uint64_t seq, std::size_t slot) noexcept {
    std::size_t b = bucket(seq);
    while (index_slot[b] != kEmpty) b = (b + 1) & (kIndexSize - 1);
    index_seq[b] = seq;
    index_slot[b] = static_cast<std::uint16_t>(slot);
  }

  void index_erase(std::uint64_t seq) noexcept {
    std::size_t b = bucket(seq);
    while (index_slot[b] != kEmpty && index_seq[b] != seq) b = (b + 1) & (kIndexSize - 1);
    if (index_slot[b] == kEmpty) return;
    // Backward-shift deletion keeps probe chains intact without tombstones.
    for (std::size_t next = (b + 1) & (kIndexSize - 1);; next = (next + 1) & (kIndexSize - 1)) {
      if (index_slot[next] == kEmpty) break;
      const std::size_t home = bucket(index_seq[next]);
      // An entry may fill the hole at b only if its home bucket is not cyclically within (b,
      // next]. With 8 buckets, b = 6 and next = 1, home 7 stays and home 5 moves.
      const bool movable = (next > b) ? (home <= b || home > next) : (home <= b && home > next);
      if (movable) {
        index_seq[b] = index_seq[next];
        index_slot[b] = index_slot[next];
        b = next;
      }
    }
    index_slot[b] = kEmpty;
  }

  // Stores target6 ‖ payload under seq and returns the slot.
  std::size_t store(std::uint64_t seq, const std::uint8_t* bytes6, const std::uint8_t* payload, std::size_t n) {
    std::size_t slot;
    if (auto existing = find(seq)) {
      slot = *existing;
    } else {
      // When the ring is full, the oldest packet is evicted and its slot reused; advancing head
      // makes that slot the newest.
      if (count == kFecStoreEntries) {
        slot = head;
        index_erase(slots[slot].seq);
        head = (head + 1) % kFecStoreEntries;
      } else {
        slot = (head + count) % kFecStoreEntries;
        ++count;
      }
      slots[slot].seq = seq;
      index_insert(seq, slot);
    }
    auto& v = slots[slot].bytes;
    v.resize(6 + n);
    std::memmove(v.data(), bytes6, 6);
    if (n > 0) std::memmove(v.data() + 6, payload, n);
    return slot;
  }

  void queue_remove_at(std::size_t pos) noexcept {
    // Later entries shift one place forward and the freed pool index lands just past the live
    // ones, keeping its buffer's capacity for reuse.
    const std::uint8_t freed = order[pos];
    for (std::size_t i = pos; i + 1 < queued; ++i) order[i] = order[i + 1];
    --queued;
    order[queued] = freed;
  }

  void queue_push(std::span<const std::uint8_t> block) {
    if (queued == kFecQueueBlocks) queue_remove_at(0);
    pool[order[queued]].assign(block.begin(), block.end());
    ++queued;
  }
};

namespace {

struct ParsedBlock {
  std::size_t n = 0;
  const std::uint8_t* seqs = nullptr;
  std::uint16_t len_xor = 0;
  std::span<const std::uint8_t> parity;
};

// A block needs n of 1 to kFecMaxBlockMembers and at least 8n + 3 bytes; whatever follows the
// header is parity and may be empty.
std::optional<ParsedBlock> parse_block(std::span<const std::uint8_t> block) noexcept {
  if (block.empty()) return std::nullopt;
  const std::size_t n = block[0];
  if (n == 0 || n > kFecMaxBlockMembers || block.size() < 8 * n + 3) return std::nullopt;
  return ParsedBlock{n, block.data() + 1, base::load_be16(block.data() + 1 + 8 * n), block.subspan(3 + 8 * n)};
}

bool block_names(const ParsedBlock& p, std::uint64_t seq) noexcept {
  for (std::size_t i = 0; i < p.n; ++i) {
    if (base::load_be64(p.seqs + 8 * i) == seq) return true;
  }
  return false;
}

enum class Attempt : std::uint8_t { NothingToDo, TwoOrMoreMissing, Rebuilt };

}  // namespace

FecDecoder::FecDecoder() = default;
FecDecoder::~FecDecoder() = default;
FecDecoder::FecDecoder(FecDecoder&&) noexcept = default;
FecDecoder& FecDecoder::operator=(FecDecoder&&) noexcept = default;

FecDecoder::Storage& FecDecoder::storage() {
  if (!s_) s_ = std::make_unique<Storage>();
  return *s_;
}

std::size_t FecDecoder::stored_packets() const noexcept { return s_ ? s_->count : 0; }
std::size_t FecDecoder::queued_blocks() const noexcept { return s_ ? s_->queued : 0; }
bool FecDecoder::has_packet(std::uint64_t seq) const noexcept { return s_ && s_->find(seq).has_value(); }

namespace {

// One rebuild attempt; on success the rebuilt packet is stored and `out` points at it.
Attempt attempt(FecDecoder::Storage& s, const ParsedBlock& p, FecRebuilt& out);

}  // namespace

std::optional<FecRebuilt> FecDecoder::on_data(std::uint64_t seq, const Target6& target6,
                                              std::span<const std::uint8_t> payload) {
  auto& s = storage();
  // The packet is stored before the queue is scanned, so attempt counts it as present.
  s.store(seq, target6.data(), payload.data(), payload.size());
  for (std::size_t pos = 0; pos < s.queued;) {
    const auto parsed = parse_block(s.pool[s.order[pos]]);
    if (!parsed || !block_names(*parsed, seq)) {
      ++pos;
      continue;
    }
    FecRebuilt rebuilt;
    switch (attempt(s, *parsed, rebuilt)) {
      // At most one packet is rebuilt per call. The returned payload points into a store slot,
      // which the next store may overwrite or resize.
      case Attempt::Rebuilt:
        s.queue_remove_at(pos);
        return rebuilt;
      case Attempt::TwoOrMoreMissing:
        ++pos;
        break;
      // When every member is present, or the block is inconsistent, the block is dropped and the
      // scan ends without checking later blocks.
      case Attempt::NothingToDo:
        s.queue_remove_at(pos);
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<FecRebuilt> FecDecoder::on_parity(std::span<const std::uint8_t> block) {
  const auto parsed = parse_block(block);
  if (!parsed) return std::nullopt;
  auto& s = storage();
  FecRebuilt rebuilt;
  switch (attempt(s, *parsed, rebuilt)) {
    case Attempt::Rebuilt:
      return rebuilt;
    case Attempt::TwoOrMoreMissing:
      s.queue_push(block);
      return std::nullopt;
    case Attempt::NothingToDo:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

Attempt attempt(FecDecoder::Storage& s, const ParsedBlock& p, FecRebuilt& out) {
  // Decide first, XOR later: a block that cannot rebuild anything (the usual case for a sender
  // that fills the queue on purpose) costs lookups only, not a copy and a pass per member.
  std::optional<std::uint64_t> missing;
  for (std::size_t i = 0; i < p.n; ++i) {
    const std::uint64_t seq = base::load_be64(p.seqs + 8 * i);
    if (const auto slot = s.find(seq)) {
      // Parity is as long as the longest member, so a stored member that is longer shows the block
      // does not match, and nothing is rebuilt.
      if (s.slots[*slot].bytes.size() > p.parity.size()) return Attempt::NothingToDo;
    } else {
      if (missing) return Attempt::TwoOrMoreMissing;
      missing = seq;
    }
  }
  if (!missing) return Attempt::NothingToDo;

  // The block may live in the queue's pool; work on a copy of its parity bytes.
  s.scratch.assign(p.parity.begin(), p.parity.end());
  // XORing out every present member's length leaves the missing one's: with len_xor 10 and a
  // present member of 16 bytes, the missing packet is 26 bytes long.
  std::uint16_t len_xor = p.len_xor;
  for (std::size_t i = 0; i < p.n; ++i) {
    const auto slot = s.find(base::load_be64(p.seqs + 8 * i));
    if (!slot) continue;
    const auto& bytes = s.slots[*slot].bytes;
    xor_into(s.scratch.data(), bytes.data(), bytes.size());
    len_xor ^= static_cast<std::uint16_t>(bytes.size());
  }
  const std::size_t len = len_xor;
  // A length of 5 or less cannot hold the 6-byte target, and one longer than the parity cannot
  // come from this block.
  if (len <= 5 || len > s.scratch.size()) return Attempt::NothingToDo;
  // Storing the rebuilt packet under its seq means later blocks naming it find it present, and out
  // points at the stored copy rather than at scratch.
  const std::size_t slot = s.store(*missing, s.scratch.data(), s.scratch.data() + 6, len - 6);
  const auto& bytes = s.slots[slot].bytes;
  out.seq = *missing;
  std::memcpy(out.target6.data(), bytes.data(), 6);
  out.payload = std::span<const std::uint8_t>(bytes.data() + 6, len - 6);
  return Attempt::Rebuilt;
}

}  // namespace

}  // namespace kestrune::proto
