#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kestrune::desktop {

// A file of desktop/assets/, compiled into the program.
struct Asset {
  std::string_view name;  // path below desktop/assets/, with '/' separators ("index.html")
  std::span<const unsigned char> bytes;

  std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Every embedded file, sorted by name.
std::span<const Asset> all_assets() noexcept;

std::optional<Asset> find_asset(std::string_view name) noexcept;

}  // namespace kestrune::desktop
