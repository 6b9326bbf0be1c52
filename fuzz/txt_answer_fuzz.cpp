// The TXT answer walk and the relays record grammar on arbitrary resolver answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/discovery.h"
#include "client/session.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = client::parse_txt_answer(std::span<const std::uint8_t>(data, size));
  if (!text) return 0;
  // A character-string is at most 255 bytes; each byte becomes at most one 3-byte replacement.
  if (text->size() > 255 * 3) std::abort();
  if (const auto nodes = client::nodes_of_record(*text)) {
    for (const auto& item : client::split_list(*nodes)) {
      if (item.empty() || item.find(',') != std::string::npos) std::abort();
    }
  }
  if (const auto key = client::key_text_of_record(*text)) (void)client::decode_key_text(*key, false);
  (void)client::games_of_record(*text);
  return 0;
}
