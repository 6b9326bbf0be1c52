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

constexpr std::array kLauncherWords = {"steam"sv, "lutris"sv, "heroic"sv, "wine"sv, "riotclient"sv, "epicgames"sv};

constexpr std::array kLocationPrefixes = {"/usr/games/"sv, "/usr/local/games/"sv};
constexpr std::array kLocationParts = {"/steamapps/"sv, "/.local/share/steam/"sv, "/.local/share/lutris/"sv,
                                       "/.wine/"sv,     "/heroic/"sv,             "/games/"sv};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// Simple lower-case mapping of the letters of the Latin, Greek and Cyrillic blocks; other
// code points are kept.
char32_t lower_code_point(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return U'i';
    if (c == 0x178) return 0xFF;
    bool even_upper = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (even_upper && c % 2 == 0 && c != 0x138) return c + 1;
    if (odd_upper && c % 2 == 1) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool is_known_game(std::string_view id) noexcept { return contains(kKnownGames, id); }

std::span<const std::string_view> known_game_ids() noexcept { return kKnownGames; }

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
  for (auto at = name.find(".exe"); at != std::string::npos; at = name.find(".exe", at)) name.erase(at, 4);
  return name;
}

std::string game_id_of_comm(std::string_view comm) {
  while (!comm.empty() && is_space(comm.front())) comm.remove_prefix(1);
  while (!comm.empty() && is_space(comm.back())) comm.remove_suffix(1);
  return lower_case(comm);
}

std::string lower_case(std::string_view comm) {
  std::string out;
  out.reserve(comm.size());
  std::size_t i = 0;
  while (i < comm.size()) {
    auto byte = static_cast<unsigned char>(comm[i]);
    if (byte < 0x80) {
      out += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : static_cast<char>(byte);
      ++i;
      continue;
    }
    // Two- and three-byte sequences cover every letter the mapping changes; anything else,
    // valid or not, is copied byte for byte.
    if ((byte & 0xE0) == 0xC0 && i + 1 < comm.size() && (static_cast<unsigned char>(comm[i + 1]) & 0xC0) == 0x80) {
      char32_t c = (char32_t{byte & 0x1Fu} << 6) | (static_cast<unsigned char>(comm[i + 1]) & 0x3Fu);
      if (c >= 0x80) {
        append_utf8(out, lower_code_point(c));
        i += 2;
        continue;
      }
    }
    out += comm[i];
    ++i;
  }
  return out;
}

}  // namespace kestrune::desktop
