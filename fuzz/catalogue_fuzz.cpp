#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/catalogue.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto choices = desktop::parse_catalogue(text);
  // What was read must come back unchanged through the file format.
  if (desktop::parse_catalogue(desktop::format_catalogue(choices)) != choices) std::abort();
  return 0;
}
