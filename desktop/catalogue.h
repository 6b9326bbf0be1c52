#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/game_registry.h"

namespace kestrune::desktop {

// $XDG_CONFIG_HOME/kestrune/games.json when that variable holds an absolute path, otherwise
// $HOME/.config/kestrune/games.json; none when neither gives a path.
std::optional<std::filesystem::path> catalogue_path_for(std::optional<std::string> xdg_config_home,
                                                        std::optional<std::string> home);
// The same, from this process's environment.
std::optional<std::filesystem::path> default_catalogue_path();

// Tolerant: anything that is not the catalogue object gives empty sets; within the object a
// missing or malformed array is empty and elements that are not strings are skipped.
GameChoices parse_catalogue(std::string_view text);
// Pretty-printed with two-space indentation, members "accepted", "ignored", "disabled".
std::string format_catalogue(const GameChoices& choices);

// A missing or unreadable file gives empty sets.
GameChoices read_catalogue(const std::filesystem::path& path);
// Creates the directory, writes games.json.tmp next to the file without following links,
// flushes it to the disk and renames it over the file (replace_file). The error names the step
// that failed.
tl::expected<void, std::string> write_catalogue(const std::filesystem::path& path, const GameChoices& choices);

}  // namespace kestrune::desktop
