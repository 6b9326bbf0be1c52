#pragma once

#include <array>
#include <cstdint>

namespace kestrune::fuzz {

// Fixed keys: seeds in the corpora are tagged with them so the fuzzer starts past the tag check.
inline constexpr std::array<std::uint8_t, 32> kFuzzKey = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace kestrune::fuzz
