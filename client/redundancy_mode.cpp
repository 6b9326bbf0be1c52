/*
 * Converts the KESTRUNE_REDUNDANCY text to a redundancy mode and a mode back to text; absent or
 * unrecognised text yields Off.
 */
#include "client/redundancy_mode.h"

#include "client/env_text.h"

namespace kestrune::client {

// Mixed case such as "Adaptive" matches none of these and falls through to Off.
RedundancyMode parse_redundancy_mode(std::optional<std::string_view> value) noexcept {
  if (!value) return RedundancyMode::Off;
  if (*value == "adaptive" || *value == "ADAPTIVE") return RedundancyMode::Adaptive;
  if (*value == "always" || *value == "ALWAYS") return RedundancyMode::Always;
  if (*value == "fec" || *value == "FEC") return RedundancyMode::Fec;
  return RedundancyMode::Off;
}

RedundancyMode redundancy_mode_from_env() {
  const auto v = env_text("KESTRUNE_REDUNDANCY");
  // The view points into `v`, which outlives the call.
  return parse_redundancy_mode(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

// Off and any value outside the enumerators both give "off".
std::string_view to_string(RedundancyMode m) noexcept {
  switch (m) {
    case RedundancyMode::Adaptive:
      return "adaptive";
    case RedundancyMode::Always:
      return "always";
    case RedundancyMode::Fec:
      return "fec";
    case RedundancyMode::Off:
      break;
  }
  return "off";
}

}  // namespace kestrune::client
