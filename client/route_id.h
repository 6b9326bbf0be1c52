#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::client {

// The two routes of a tunnel: route A always uses socket A and relay endpoint A, B likewise.
enum class RouteId : std::uint8_t { A = 0, B = 1 };

constexpr RouteId other_route(RouteId r) noexcept { return r == RouteId::A ? RouteId::B : RouteId::A; }
constexpr std::size_t route_index(RouteId r) noexcept { return static_cast<std::size_t>(r); }
constexpr std::string_view to_string(RouteId r) noexcept { return r == RouteId::A ? "A" : "B"; }

}  // namespace kestrune::client

template <>
struct fmt::formatter<kestrune::client::RouteId> : fmt::formatter<std::string_view> {
  auto format(kestrune::client::RouteId r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::client::to_string(r), ctx);
  }
};
