#pragma once

#include <span>
#include <string>
#include <string_view>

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
// Lower-cased: ASCII letters and the letters of the Latin, Greek and Cyrillic blocks.
std::string lower_case(std::string_view text);
// Trimmed of surrounding white space and lower-cased (ASCII and UTF-8 letters alike).
std::string game_id_of_comm(std::string_view comm);

}  // namespace kestrune::desktop
