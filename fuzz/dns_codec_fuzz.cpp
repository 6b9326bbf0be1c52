#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "nameshield/codec.h"

using namespace kestrune;
using namespace kestrune::nameshield;

namespace {

std::vector<std::array<std::uint8_t, 4>> sorted_a(const std::vector<DnsRecord>& records) {
  std::vector<std::array<std::uint8_t, 4>> out;
  for (const auto& r : records) {
    if (const auto* a = std::get_if<RecordA>(&r.data)) out.push_back(a->address);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  // Names anywhere in the message, including offsets past its end.
  if (size > 0) {
    const std::size_t offset = data[0] % (size + 2);
    if (auto name = read_name(in, offset); name && (name->end <= offset || name->end > size)) std::abort();
  }

  if (auto query = parse_query(in)) {
    if (query->question_end > size || query->question_end < kDnsHeaderLen + 5) std::abort();
    const auto reply = nodata_reply(in, *query);
    if (reply.size() != query->question_end || base::load_be16(reply.data()) != query->id ||
        base::load_be16(reply.data() + 2) != 0x8180 || base::load_be16(reply.data() + 4) != 1 ||
        base::load_be16(reply.data() + 6) != 0 || base::load_be16(reply.data() + 8) != 0 ||
        base::load_be16(reply.data() + 10) != 0 || !std::equal(reply.begin() + 12, reply.end(), data + 12)) {
      std::abort();
    }
  }

  const auto before = parse_answers(in);
  std::vector<std::uint8_t> edited(in.begin(), in.end());
  std::array<std::uint8_t, 4> address = {0, 0, 0, 0};
  if (before) {
    const auto all = sorted_a(*before);
    if (!all.empty()) address = all[data[size - 1] % all.size()];
  }
  promote_address(edited, address);
  // Promotion exchanges two 4-byte addresses and touches nothing else.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < size; ++i) changed += edited[i] != data[i];
  if (changed > 8) std::abort();
  if (before) {
    // Names may point into the moved bytes, so the edited message need not parse; when it does,
    // it holds the same records and the same addresses.
    const auto after = parse_answers(edited);
    if (after && (after->size() != before->size() || sorted_a(*after) != sorted_a(*before))) std::abort();
  }

  set_id(edited, 0xA5A5);
  if (size >= 2 && base::load_be16(edited.data()) != 0xA5A5) std::abort();
  return 0;
}
