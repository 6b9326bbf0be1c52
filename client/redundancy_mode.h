#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::client {

enum class RedundancyMode : std::uint8_t { Off, Adaptive, Always, Fec };

// Only the exact texts count: "adaptive"/"ADAPTIVE", "always"/"ALWAYS", "fec"/"FEC".
RedundancyMode parse_redundancy_mode(std::optional<std::string_view> value) noexcept;
// Reads KESTRUNE_REDUNDANCY; unset or not valid UTF-8 gives Off.
RedundancyMode redundancy_mode_from_env();
std::string_view to_string(RedundancyMode m) noexcept;

}  // namespace kestrune::client
