/*
 * Finds an embedded file by its exact name with a binary search of the name-sorted asset list.
 */
#include "desktop/assets.h"

#include <algorithm>

namespace kestrune::desktop {

std::optional<Asset> find_asset(std::string_view name) noexcept {
  const auto assets = all_assets();
  const auto it = std::lower_bound(assets.begin(), assets.end(), name,
                                   [](const Asset& a, std::string_view n) { return a.name < n; });
  // A larger neighbouring name means the file is absent.
  if (it == assets.end() || it->name != name) return std::nullopt;
  return *it;
}

}  // namespace kestrune::desktop
