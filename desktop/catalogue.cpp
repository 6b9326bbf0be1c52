/*
 * Finds, reads, parses, formats and writes the player's games.json, which holds the sets of
 * accepted, ignored and disabled game ids. read_catalogue feeds the file text to parse_catalogue.
 * write_catalogue creates the directory and hands format_catalogue's text to replace_file. Parsing
 * raises no exceptions and falls back to empty sets, so a damaged file costs the saved choices
 * rather than stopping the desktop.
 */
#include "desktop/catalogue.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/file_replace.h"

namespace kestrune::desktop {
namespace {

// Keeps an unset variable (none) apart from a set but empty one; catalogue_path_for then treats
// the empty one like unset.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::set<std::string> string_set(const nlohmann::json& object, const char* member) {
  std::set<std::string> out;
  auto it = object.find(member);
  // A missing member, or one that is not an array such as "accepted": "x", gives an empty set.
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    // The set drops duplicates, so ["a","a"] yields one id.
    if (element.is_string()) out.insert(element.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> catalogue_path_for(std::optional<std::string> xdg_config_home,
                                                        std::optional<std::string> home) {
  // A relative value such as "cfg" is passed over in favour of HOME.
  if (xdg_config_home && !xdg_config_home->empty() && std::filesystem::path(*xdg_config_home).is_absolute()) {
    return std::filesystem::path(*xdg_config_home) / "kestrune" / "games.json";
  }
  if (home && !home->empty()) return std::filesystem::path(*home) / ".config" / "kestrune" / "games.json";
  return std::nullopt;
}

std::optional<std::filesystem::path> default_catalogue_path() {
  return catalogue_path_for(env_value("XDG_CONFIG_HOME"), env_value("HOME"));
}

GameChoices parse_catalogue(std::string_view text) {
  GameChoices choices;
  // With exceptions off, invalid text gives a discarded value, which is not an object, so all
  // three sets stay empty.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return choices;
  choices.accepted = string_set(document, "accepted");
  choices.ignored = string_set(document, "ignored");
  choices.disabled = string_set(document, "disabled");
  return choices;
}

std::string format_catalogue(const GameChoices& choices) {
  // Written by hand to keep the member order; nlohmann's objects sort their keys.
  auto array = [](const std::set<std::string>& set) {
    // An empty set stays on the member's own line as [].
    if (set.empty()) return std::string("[]");
    std::string out = "[\n";
    bool first = true;
    for (const auto& item : set) {
      if (!first) out += ",\n";
      first = false;
      // dump quotes and escapes the id; the set's ordering makes the ids come out sorted, e.g.
      // {"b","a"} gives "a" then "b".
      out += "    " + nlohmann::json(item).dump();
    }
    return out + "\n  ]";
  };
  return "{\n  \"accepted\": " + array(choices.accepted) + ",\n  \"ignored\": " + array(choices.ignored) +
         ",\n  \"disabled\": " + array(choices.disabled) + "\n}";
}

GameChoices read_catalogue(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives default, empty choices.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_catalogue(text.str());
}

tl::expected<void, std::string> write_catalogue(const std::filesystem::path& path, const GameChoices& choices) {
  std::error_code ec;
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent; no directory is created and the write targets the
  // working directory.
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return tl::unexpected(fmt::format("create directory {}: {}", dir.string(), ec.message()));
  }
  return replace_file(path, format_catalogue(choices), 0644, /*sync=*/true);
}

}  // namespace kestrune::desktop
