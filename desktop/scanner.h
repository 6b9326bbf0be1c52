#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/game_id.h"

namespace kestrune::desktop {

// Classification of a game id (trimmed, lower-cased comm) and of what surrounds its process.
bool is_known_game(std::string_view id) noexcept;
// Every id of the built-in table of known games.
std::span<const std::string_view> known_game_ids() noexcept;
bool is_never_game(std::string_view id) noexcept;
// In the lower-cased comm of the parent process.
bool has_launcher_word(std::string_view parent_comm) noexcept;
// In the lower-cased target of /proc/<pid>/exe.
bool is_game_location(std::string_view exe_path) noexcept;
// The table's name for the id, otherwise the id without ".exe".
std::string display_name(std::string_view id);
using base::game_id_of_comm;
using base::lower_case;

}  // namespace kestrune::desktop
