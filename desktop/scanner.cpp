/*
 * Classifies a process by its game id (the lower-cased comm), its parent's comm and its executable
 * path, using fixed tables only: known games, names and prefixes that are never games, launcher
 * words and install locations, plus display names. Every lookup is a linear scan of a constexpr
 * array, and no function keeps state.
 */
#include "desktop/scanner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace kestrune::desktop {
namespace {

using namespace std::string_view_literals;

constexpr std::array kKnownGames = {
    "cs2"sv,     "dota2"sv,    "quake"sv,     "quake2"sv,    "quake3"sv,        "glquake"sv,   "ioquake3"sv,
    "deadlock"sv, "ezquake"sv, "winquake"sv, "teeworlds"sv, "teeworlds_srv"sv, "hl2_linux"sv,
};

// The 11 must grow with the list: extra pairs don't compile, and missing ones would be empty
// entries. Some ids here are not in kKnownGames, and some known games have no entry, so they show
// their id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kDisplayNames = {{
    {"cs2", "Counter-Strike 2"},
    {"dota2", "Dota 2"},
    {"quake", "Quake"},
    {"ezquake", "ezQuake"},
    {"winquake", "WinQuake"},
    {"teeworlds", "Teeworlds"},
    {"teeworlds_srv", "Teeworlds Dedicated Server"},
    {"hl2_linux", "Half-Life / Source"},
    {"gta5", "Grand Theft Auto V"},
    {"valorant", "Valorant"},
    {"fortnite", "Fortnite"},
}};

constexpr std::array kNeverExact = {
    "sh"sv,          "zsh"sv,          "pv-"sv,         "bash"sv,         "dash"sv,         "fish"sv,
    "steam"sv,       "bwrap"sv,        "reaper"sv,      "lutris"sv,       "heroic"sv,       "mangohud"sv,
    "legendary"sv,   "gamemoded"sv,    "gamescope"sv,   "rpcss.exe"sv,    "start.exe"sv,    "tabtip.exe"sv,
    "protonfixes"sv, "svchost.exe"sv,  "conhost.exe"sv, "explorer.exe"sv, "services.exe"sv, "plugplay.exe"sv,
    "crashhandler"sv, "winedevice.exe"sv, "steamwebhelper"sv,
};

constexpr std::array kNeverPrefixes = {"steam-"sv, "srt-"sv, "pv-"sv, "wine"sv};

// comm is cut at 15 bytes, so long helper names only ever show as these prefixes.
struct LengthRule {
  std::string_view prefix;
  std::size_t min_length;  // the id must be at least this long
};
constexpr std::array kNeverLengthRules = {
    LengthRule{"steamwebhelper", 14}, LengthRule{"steamerrorrepor", 14}, LengthRule{"pressure-vess", 13},
    LengthRule{"gameoverlay", 11},    LengthRule{"lutris-", 7},          LengthRule{"heroic-", 7},
    LengthRule{"fossilize", 9},       LengthRule{"vulkandriverq", 13},
};

// Matched as substrings, so a parent named "wineserver" has a launcher word.
constexpr std::array kLauncherWords = {"steam"sv, "lutris"sv, "heroic"sv, "wine"sv, "riotclient"sv, "epicgames"sv};

constexpr std::array kLocationPrefixes = {"/usr/games/"sv, "/usr/local/games/"sv};
// Prefixes must start the path, while parts may appear anywhere. The path is expected lower-cased,
// which is why the table holds "/.local/share/steam/".
constexpr std::array kLocationParts = {"/steamapps/"sv, "/.local/share/steam/"sv, "/.local/share/lutris/"sv,
                                       "/.wine/"sv,     "/heroic/"sv,             "/games/"sv};

// Linear search, used for the exact-name tables.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

}  // namespace

bool is_known_game(std::string_view id) noexcept { return contains(kKnownGames, id); }

std::span<const std::string_view> known_game_ids() noexcept { return kKnownGames; }

// Exact names are checked first, then plain prefixes, then prefixes with a minimum length; the
// first hit decides.
bool is_never_game(std::string_view id) noexcept {
  if (contains(kNeverExact, id)) return true;
  for (auto prefix : kNeverPrefixes) {
    if (id.starts_with(prefix)) return true;
  }
  for (const auto& rule : kNeverLengthRules) {
    if (id.size() >= rule.min_length && id.starts_with(rule.prefix)) return true;
  }
  return false;
}

bool has_launcher_word(std::string_view parent_comm) noexcept {
  for (auto word : kLauncherWords) {
    if (parent_comm.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool is_game_location(std::string_view exe_path) noexcept {
  for (auto prefix : kLocationPrefixes) {
    if (exe_path.starts_with(prefix)) return true;
  }
  for (auto part : kLocationParts) {
    if (exe_path.find(part) != std::string_view::npos) return true;
  }
  return false;
}

std::string display_name(std::string_view id) {
  for (const auto& [key, name] : kDisplayNames) {
    if (key == id) return std::string(name);
  }
  std::string name(id);
  // Every ".exe" is removed, not only a final one, and the search resumes where the text was cut:
  // "game.exe" gives "game", and "a.exe.exe" gives "a".
  for (auto at = name.find(".exe"); at != std::string::npos; at = name.find(".exe", at)) name.erase(at, 4);
  return name;
}

}  // namespace kestrune::desktop
