/*
 * Tests the per-user game catalogue: where its JSON file lives, how leniently it is parsed and the
 * exact text it is written as. It also tests how GameRegistry keeps accepted, ignored and disabled
 * games in that file. The registry reads the file when it is constructed and writes it after
 * choices. Restart, corrupt content, an unwritable path, planted symlinks and concurrent writers
 * are each checked by building a registry over a temporary path and reading the file back.
 */
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "desktop/catalogue.h"
#include "desktop/game_registry.h"
#include "desktop/tests/fixtures.h"
#include "tests/support/log_capture.h"

namespace kestrune::desktop {
namespace {

using testing::TempDir;

// Reads a whole file as text; a missing file yields an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(GameCatalogue, LocationRules) {
  using P = std::optional<std::filesystem::path>;
  struct Case {
    std::optional<std::string> xdg, home;
    P expected;
  };
  // An XDG value is used only when it is absolute. A relative or empty one falls back to home's
  // .config, and with no usable base there is no path at all.
  const Case cases[] = {
      {"/cfg", "/home/ana", P("/cfg/kestrune/games.json")},
      {"relative/cfg", "/home/ana", P("/home/ana/.config/kestrune/games.json")},
      {"", "/home/ana", P("/home/ana/.config/kestrune/games.json")},
      {std::nullopt, "/home/ana", P("/home/ana/.config/kestrune/games.json")},
      {"/cfg", std::nullopt, P("/cfg/kestrune/games.json")},
      {"relative", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalogue_path_for(c.xdg, c.home), c.expected) << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(GameCatalogue, TolerantReading) {
  // Anything that is not a JSON object gives empty choices, including a truncated object and a
  // top-level array.
  const std::pair<const char*, GameChoices> cases[] = {
      {"", {}},
      {"   \n", {}},
      {"{}", {}},
      {"garbage", {}},
      {"[\"cs2\"]", {}},
      {"{\"accepted\": [\"foo\"", {}},
      {R"({"accepted":["foo","bar"],"ignored":["x"],"disabled":["cs2"]})", {{"foo", "bar"}, {"x"}, {"cs2"}}},
      // A malformed member does not cost the others; non-strings are skipped.
      {R"({"accepted":"foo","ignored":["x",3,null],"disabled":{"a":1},"other":[1]})", {{}, {"x"}, {}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_catalogue(text), expected) << text;
}

TEST(GameCatalogue, FormatIsPrettyWithMembersInOrder) {
  // Members always come in the order accepted, ignored, disabled, with two-space indentation and
  // [] for an empty array.
  EXPECT_EQ(format_catalogue({}), "{\n  \"accepted\": [],\n  \"ignored\": [],\n  \"disabled\": []\n}");
  EXPECT_EQ(format_catalogue({{"a\"b"}, {}, {"cs2", "dota2"}}),
            "{\n  \"accepted\": [\n    \"a\\\"b\"\n  ],\n  \"ignored\": [],\n  \"disabled\": [\n    \"cs2\",\n    \"dota2\"\n  ]\n}");
  // Non-ASCII text and spaces must survive a format-then-parse round trip.
  GameChoices choices{{"é", "x y"}, {"z"}, {}};
  EXPECT_EQ(parse_catalogue(format_catalogue(choices)), choices);
}

TEST(GameCatalogue, ChoicesSurviveARestart) {
  TempDir dir;
  auto path = dir.path() / "cfg" / "kestrune" / "games.json";  // the directory is made on first write
  {
    GameRegistry registry({.catalogue_path = path});
    registry.accept("foo");
    registry.accept("bar");
    registry.ignore("bar");  // ignoring undoes the acceptance
    registry.ignore("baz");
    registry.toggle("cs2");
    registry.toggle("dota2");
    registry.toggle("dota2");  // toggled back on
    registry.toggle("qux");
    registry.accept("qux");  // accepting clears the pause
  }
  GameRegistry restarted({.catalogue_path = path});
  // Traced: accept and ignore move a name between those two lists, and the second toggle of dota2
  // re-enables it. Accepting qux removes it from disabled, leaving foo and qux accepted, bar and
  // baz ignored, and cs2 disabled.
  EXPECT_EQ(restarted.choices(), (GameChoices{{"foo", "qux"}, {"bar", "baz"}, {"cs2"}}));
  // Saving goes through a .tmp file next to the catalogue, which must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(GameCatalogue, EmptyOrGarbageFileIsRewrittenAtTheNextChoice) {
  for (const char* content : {"{}", "not json at all \x01\x02"}) {
    TempDir dir;
    auto path = dir.path() / "games.json";
    // Both contents parse to empty choices; the first choice then replaces the file with the whole
    // formatted catalogue.
    std::ofstream(path) << content;
    GameRegistry registry({.catalogue_path = path});
    EXPECT_EQ(registry.choices(), GameChoices{});
    registry.ignore("foo");
    EXPECT_EQ(slurp(path), format_catalogue({{}, {"foo"}, {}}));
  }
}

TEST(GameCatalogue, UnwritableFileWarnsAndKeepsTheChoiceInMemory) {
  TempDir dir;
  // A regular file named blocker stops the parent directories from being created, so every save
  // fails.
  std::ofstream(dir.path() / "blocker") << "a file where the directory should be";
  auto path = dir.path() / "blocker" / "kestrune" / "games.json";
  kestrune::testing::LogCapture logs;
  GameRegistry registry({.catalogue_path = path});
  registry.accept("foo");
  // The failed save does not lose the choice held in memory.
  EXPECT_EQ(registry.choices().accepted, std::set<std::string>{"foo"});
  EXPECT_NE(logs.text().find("WARN kestrune_desktop::games: Could not save the game choices to " + path.string() + ": "),
            std::string::npos)
      << logs.text();
}

TEST(GameCatalogue, PlantedLinksAreReplacedNotFollowed) {
  TempDir dir;
  auto path = dir.path() / "games.json";
  // Symlinks are planted at the catalogue path and at its .tmp path, each pointing to a file that
  // must stay unchanged.
  for (const auto& [name, victim] : {std::pair{path, dir.path() / "victim"},
                                     std::pair{std::filesystem::path(path.string() + ".tmp"), dir.path() / "tmp-victim"}}) {
    std::ofstream(victim) << "untouched";
    std::filesystem::create_symlink(victim, name);
  }
  GameRegistry registry({.catalogue_path = path});
  registry.accept("cs2");
  EXPECT_EQ(slurp(dir.path() / "victim"), "untouched");
  EXPECT_EQ(slurp(dir.path() / "tmp-victim"), "untouched");
  // symlink_status looks at the link itself, so this proves the link was replaced by a real file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_EQ(read_catalogue(path), (GameChoices{{"cs2"}, {}, {}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path.string() + ".tmp")));
}

TEST(GameCatalogue, ConcurrentChoicesAllReachTheFile) {
  TempDir dir;
  auto path = dir.path() / "games.json";
  GameRegistry registry({.catalogue_path = path});
  std::vector<std::thread> threads;
  // 4 threads times 25 distinct names gives 100 names; an update lost to interleaved writes would
  // show as fewer.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) registry.accept("g" + std::to_string(t) + "_" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_catalogue(path).accepted.size(), 100u);
  EXPECT_EQ(read_catalogue(path), registry.choices());
}

}  // namespace
}  // namespace kestrune::desktop
