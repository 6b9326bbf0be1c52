/*
 * Tests GameRegistry, which scans a proc-style tree for game processes and returns GameRecords,
 * and its free classification helpers. Most tests write a fake tree with write_proc_tree under a
 * TempDir and point proc_root at it; two start real processes and scan the real /proc. A known or
 * set_dynamic name is listed at once and enabled. A launcher parent or a game location alone lists
 * it as a pending prompt. is_never_game names and ignored ids are dropped. accept, toggle and
 * ignore change that state for later scans. The four values passed to scan fill the latency fields
 * of records without a stored measurement.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/game_registry.h"
#include "desktop/scanner.h"
#include "desktop/tests/fixtures.h"
#include "tests/support/child_process.h"

namespace kestrune::desktop {
namespace {

using testing::FakeProcess;
using testing::TempDir;
using testing::write_proc_tree;

// Pids of the two parents with_parents adds: a launcher and a plain shell.
constexpr std::uint32_t kSteam = 100;
constexpr std::uint32_t kShell = 101;

// The launchers the table's processes hang below.
std::vector<FakeProcess> with_parents(std::vector<FakeProcess> processes) {
  // comm carries a trailing newline like the real file.
  processes.push_back({.pid = kSteam, .comm = "steam\n", .exe = "/usr/lib/steam/steam"});
  processes.push_back({.pid = kShell, .comm = "bash\n", .exe = "/usr/bin/bash"});
  return processes;
}

// Returns null when no record has the pid. The pointer is valid only while records lives.
const GameRecord* find_pid(const std::vector<GameRecord>& records, std::uint32_t pid) {
  auto it = std::find_if(records.begin(), records.end(), [&](const GameRecord& r) { return r.pid == pid; });
  return it == records.end() ? nullptr : &*it;
}

// Known names are listed enabled whoever started them, with the id lowercased and the display name
// taken from the name table or else the id. A launcher parent or a game location gives a pending,
// disabled record. Path matching is on whole components, so "/usr/gamesx" is no game location.
// Never-game helpers stay out even below a launcher inside steamapps, and an unreadable comm skips
// only that process.
TEST(GameScan, ClassifiesFixtureProcesses) {
  struct Case {
    FakeProcess process;
    bool listed;
    bool pending;  // when listed
    const char* id;
    const char* name;
  };
  const std::string steamapps = "/home/ana/.steam/steam/steamapps/common/Foo/foo.x86_64";
  const Case cases[] = {
      // Known names: listed at once, whoever started them.
      {{.pid = 1001, .comm = "cs2\n", .ppid = kShell, .exe = "/opt/cs2"}, true, false, "cs2", "Counter-Strike 2"},
      {{.pid = 1002, .comm = "Quake3\n", .ppid = kShell}, true, false, "quake3", "quake3"},
      {{.pid = 1003, .comm = "teeworlds_srv\n", .ppid = kShell}, true, false, "teeworlds_srv", "Teeworlds Dedicated Server"},
      // Learned from the TXT record: known too.
      {{.pid = 1004, .comm = "mygame\n", .ppid = kShell, .exe = "/opt/mygame"}, true, false, "mygame", "mygame"},
      // Only the launcher or the location points at a game: a prompt.
      {{.pid = 1010, .comm = "foo\n", .ppid = kSteam, .exe = "/opt/foo"}, true, true, "foo", "foo"},
      {{.pid = 1011, .comm = "Game.exe\n", .ppid = kShell, .exe = "/home/ana/.wine/drive_c/Game.exe"}, true, true, "game.exe", "game"},
      {{.pid = 1012, .comm = "foo.x86_64\n", .ppid = kShell, .exe = steamapps}, true, true, "foo.x86_64", "foo.x86_64"},
      {{.pid = 1013, .comm = "xonotic\n", .ppid = kShell, .exe = "/usr/games/xonotic"}, true, true, "xonotic", "xonotic"},
      {{.pid = 1014, .comm = "gta5\n", .ppid = kShell, .exe = "/mnt/Heroic/gta5"}, true, true, "gta5", "Grand Theft Auto V"},
      // Neither: an ordinary program.
      {{.pid = 1020, .comm = "vim\n", .ppid = kShell, .exe = "/usr/bin/vim"}, false, false, "", ""},
      {{.pid = 1021, .comm = "tool\n", .ppid = kShell, .exe = "/usr/gamesx/tool"}, false, false, "", ""},
      // Never games, even below a launcher and inside a game location.
      {{.pid = 1030, .comm = "steamwebhelper\n", .ppid = kSteam, .exe = steamapps}, false, false, "", ""},
      {{.pid = 1031, .comm = "wineserver\n", .ppid = kSteam, .exe = steamapps}, false, false, "", ""},
      {{.pid = 1032, .comm = "srt-bwrap\n", .ppid = kSteam, .exe = steamapps}, false, false, "", ""},
      {{.pid = 1033, .comm = "pressure-vessel\n", .ppid = kSteam, .exe = steamapps}, false, false, "", ""},
      {{.pid = 1034, .comm = "gameoverlayui\n", .ppid = kSteam, .exe = steamapps}, false, false, "", ""},
      {{.pid = 1035, .comm = "fossilize_repla\n", .ppid = kSteam, .exe = steamapps}, false, false, "", ""},
      {{.pid = 1036, .comm = "explorer.exe\n", .ppid = kSteam, .exe = steamapps}, false, false, "", ""},
      // Unreadable comm: skipped; the rest of the scan goes on.
      {{.pid = 1040, .comm = std::nullopt, .ppid = kSteam, .exe = steamapps}, false, false, "", ""},
  };

  TempDir dir;
  std::vector<FakeProcess> processes;
  for (const auto& c : cases) processes.push_back(c.process);
  // The case processes are written together with the two parent processes into one fake tree.
  write_proc_tree(dir.path() / "proc", with_parents(processes));
  // A real /proc also holds non-numeric entries, which the scan has to pass over without failing.
  std::filesystem::create_directories(dir.path() / "proc" / "self");
  std::filesystem::create_directories(dir.path() / "proc" / "sys");

  GameRegistry registry({.proc_root = dir.path() / "proc"});
  // A learned name counts as known, so pid 1004 gets no prompt.
  registry.set_dynamic({"mygame"});
  // The latency arguments play no part in this test.
  auto records = registry.scan(30, 20, 3, 5.0f);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.process.comm.value_or("<unreadable>"));
    const GameRecord* r = find_pid(records, c.process.pid);
    ASSERT_EQ(r != nullptr, c.listed);
    if (!r) continue;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->pending_prompt, c.pending);
    // Without user choices, enabled is the opposite of pending_prompt.
    EXPECT_EQ(r->enabled, !c.pending);
  }
  // The parents give no records: "steam" is a never-game and "bash" carries no game signal.
  EXPECT_EQ(find_pid(records, kSteam), nullptr);
  EXPECT_EQ(find_pid(records, kShell), nullptr);
}

// The cases show that each helper name's prefix must reach a set length before it matches, that
// "lutris-" matches but "lutrisgame" does not, and that "sh", "steam" and "reaper" match only as
// whole names.
TEST(GameScan, NeverGameLengthRules) {
  // comm is cut at 15 bytes; the prefixes stand for the long helper names.
  const std::pair<const char*, bool> cases[] = {
      {"steamwebhelper", true},   {"steamerrorrepor", true}, {"steamerrorrepo", false},
      {"pressure-vess", true},    {"pressure-vessel", true}, {"pressure-ves", false},
      {"gameoverlay", true},      {"gameoverlayui", true},   {"gameoverla", false},
      {"fossilize", true},        {"fossilize_repla", true}, {"fossiliz", false},
      {"lutris-wrapper", true},   {"lutris-", true},         {"lutrisgame", false},
      {"heroic-gogdl", true},     {"vulkandriverq", true},   {"vulkandriver", false},
      {"steam-runtime", true},    {"srt-logger", true},      {"pv-bwrap", true},
      {"winedevice.exe", true},   {"wine64-preload", true},  {"pv-", true},
      {"sh", true},               {"shooter", false},        {"steam", true},
      {"steamgame", false},       {"reaper", true},          {"reaper2", false},
  };
  for (const auto& [id, never] : cases) EXPECT_EQ(is_never_game(id), never) << id;
}

TEST(GameScan, LaunchersLocationsAndIds) {
  // Launcher words match inside longer names ("reaper-steam") and in comm-truncated forms, but
  // "stea" is too short.
  for (const char* parent : {"steam", "reaper-steam", "lutris-wrapper", "heroic", "wine64-preloader", "riotclientserv",
                             "epicgameslaunc"}) {
    EXPECT_TRUE(has_launcher_word(parent)) << parent;
  }
  for (const char* parent : {"bash", "systemd", "gnome-shell", "stea"}) EXPECT_FALSE(has_launcher_word(parent)) << parent;

  // Game locations include standard game directories, steamapps/common, Steam and Lutris data, a
  // wine prefix's drive_c and any "games" directory further down the path.
  for (const char* exe : {"/usr/games/a", "/usr/local/games/b", "/x/steamapps/common/c", "/home/a/.local/share/steam/d",
                          "/home/a/.local/share/lutris/runners/e", "/home/a/.wine/drive_c/f.exe", "/home/a/games/heroic/g",
                          "/mnt/data/games/h"}) {
    EXPECT_TRUE(is_game_location(exe)) << exe;
  }
  // A file named games, a "gamesdata" or "gamesx" directory, a bare steamapps and a "wine"
  // directory without the dot are not game locations.
  for (const char* exe : {"/usr/bin/games", "/usr/share/gamesdata/a", "/usr/gamesx/a", "/home/a/steamapps", "/home/a/wine/x"}) {
    EXPECT_FALSE(is_game_location(exe)) << exe;
  }

  // Ids are trimmed of spaces and the newline and lowercased, including non-ASCII UTF-8. Bytes
  // that are not UTF-8 are kept, while the ASCII X is still lowercased.
  EXPECT_EQ(game_id_of_comm("  CS2 \n"), "cs2");
  EXPECT_EQ(game_id_of_comm("ÉLITE Ωmega\n"), "élite ωmega");
  EXPECT_EQ(game_id_of_comm("ИГРА"), "игра");
  EXPECT_EQ(game_id_of_comm("\xff\xfeX"), "\xff\xfex");  // not UTF-8: bytes kept
  // A trailing ".exe" is cut, and names in the table get their listed spelling; other ids are
  // returned unchanged.
  EXPECT_EQ(display_name("game.exe"), "game");
  EXPECT_EQ(display_name("valorant"), "Valorant");
  EXPECT_EQ(display_name("deadlock"), "deadlock");
}

TEST(GameScan, ChoicesDecideStateAndIgnoredIsHidden) {
  TempDir dir;
  write_proc_tree(dir.path() / "proc", with_parents({
                                           {.pid = 2001, .comm = "cs2\n", .ppid = kShell},
                                           {.pid = 2002, .comm = "foo\n", .ppid = kSteam},
                                           {.pid = 2003, .comm = "bar\n", .ppid = kSteam},
                                           {.pid = 2004, .comm = "dota2\n", .ppid = kShell},
                                       }));
  GameRegistry registry({.proc_root = dir.path() / "proc"});
  // accept enables an id that would prompt, toggle pauses a known game, and ignore hides known and
  // prompted ids alike.
  registry.accept("foo");
  registry.toggle("cs2");
  registry.ignore("dota2");
  registry.ignore("bar");
  auto records = registry.scan(0, 0, 0, 0);

  ASSERT_NE(find_pid(records, 2001), nullptr);
  EXPECT_FALSE(find_pid(records, 2001)->enabled);  // paused known game
  EXPECT_FALSE(find_pid(records, 2001)->pending_prompt);
  ASSERT_NE(find_pid(records, 2002), nullptr);
  EXPECT_TRUE(find_pid(records, 2002)->enabled);  // accepted prompt
  EXPECT_FALSE(find_pid(records, 2002)->pending_prompt);
  EXPECT_EQ(find_pid(records, 2003), nullptr);  // ignored, even though launched by steam
  EXPECT_EQ(find_pid(records, 2004), nullptr);  // ignored known game

  // Accepting an ignored id lifts the ignore, so bar is listed and enabled on the next scan.
  registry.accept("bar");  // accepting takes it out of ignored
  records = registry.scan(0, 0, 0, 0);
  ASSERT_NE(find_pid(records, 2003), nullptr);
  EXPECT_TRUE(find_pid(records, 2003)->enabled);
}

TEST(GameScan, LatencyFieldsFromMeasurementsOrFallbacks) {
  TempDir dir;
  write_proc_tree(dir.path() / "proc", with_parents({
                                           {.pid = 3001, .comm = "cs2\n", .ppid = kShell},
                                           {.pid = 3002, .comm = "dota2\n", .ppid = kShell},
                                       }));
  GameRegistry registry({.proc_root = dir.path() / "proc"});
  // dota2 gets a stored measurement; cs2 has none and falls back to the scan's values.
  registry.set_measurement("dota2", {.original_ping = 80, .optimized_ping = 60, .gain_percent = 25, .server_ip = "198.18.0.9"});

  struct Case {
    std::uint32_t baseline, relay, original, optimized;
  };
  // Without a measurement, original is the baseline when nonzero and else 45, and optimized is the
  // relay when nonzero and else the original: {0,0} gives 45/45, {30,0} gives 30/30, {0,20} gives
  // 45/20 and {50,20} gives 50/20.
  for (const Case& c : {Case{0, 0, 45, 45}, Case{30, 0, 30, 30}, Case{0, 20, 45, 20}, Case{50, 20, 50, 20}}) {
    auto records = registry.scan(c.baseline, c.relay, 7, 12.5f);
    const GameRecord* cs2 = find_pid(records, 3001);
    ASSERT_NE(cs2, nullptr);
    EXPECT_EQ(cs2->original_ping, c.original) << c.baseline << "/" << c.relay;
    EXPECT_EQ(cs2->optimized_ping, c.optimized) << c.baseline << "/" << c.relay;
    EXPECT_EQ(cs2->gain_percent, 0u);
    EXPECT_EQ(cs2->server_ip, std::nullopt);
    // Jitter and loss are copied from the scan arguments, while gain stays 0 and server_ip stays
    // empty without a measurement.
    EXPECT_EQ(cs2->jitter_ms, 7u);
    EXPECT_EQ(cs2->packet_loss, 12.5f);

    const GameRecord* dota = find_pid(records, 3002);
    ASSERT_NE(dota, nullptr);
    // A stored measurement wins over every scan argument.
    EXPECT_EQ(dota->original_ping, 80u);
    EXPECT_EQ(dota->optimized_ping, 60u);
    EXPECT_EQ(dota->gain_percent, 25u);
    EXPECT_EQ(dota->server_ip, "198.18.0.9");
  }

  auto records = registry.scan(0, 0, 0, 0);
  ASSERT_NE(find_pid(records, 3001), nullptr);
  // The JSON keeps this key order and writes a missing server_ip as null.
  EXPECT_EQ(to_json(*find_pid(records, 3001)).dump(),
            R"({"id":"cs2","name":"Counter-Strike 2","pid":3001,"enabled":true,"pending_prompt":false,"original_ping":45,)"
            R"("optimized_ping":45,"gain_percent":0,"packet_loss":0.0,"jitter_ms":0,"server_ip":null})");
}

TEST(GameScan, TwoProcessesOfOneGameGiveTwoRecordsAndStatNamesWithParentheses) {
  TempDir dir;
  write_proc_tree(dir.path() / "proc",
                  with_parents({
                      {.pid = 4001, .comm = "cs2\n", .ppid = kShell},
                      {.pid = 4002, .comm = "cs2\n", .ppid = kShell},
                      // The parent id follows the last ')' even when the name holds ") S 1".
                      {.pid = 4003, .comm = "odd) S 1 (x\n", .ppid = kSteam, .stat_comm = "odd) S 1 (x"},
                  }));
  GameRegistry registry({.proc_root = dir.path() / "proc"});
  // Two processes of one id give one record per pid. For 4003 the parent is read after the last
  // ')' in stat, so steam is found as the parent and the record is pending.
  auto records = registry.scan(0, 0, 0, 0);
  EXPECT_NE(find_pid(records, 4001), nullptr);
  EXPECT_NE(find_pid(records, 4002), nullptr);
  ASSERT_NE(find_pid(records, 4003), nullptr);
  EXPECT_TRUE(find_pid(records, 4003)->pending_prompt);
}

// A registry remembers what earlier passes read; each change below must still show in the
// next pass, or within the passes that re-read what no cheap check sees changing.
TEST(GameScan, LaterPassesSeeChangedProcesses) {
  // Each change starts from a state opposite to listed_after and must show within passes scans.
  constexpr std::uint32_t kPid = 5001;
  constexpr std::uint32_t kParent = 5000;
  const std::string steamapps = "/home/ana/.steam/steam/steamapps/common/Foo/foo";
  // The directory stays: an exec, a rename or a reparenting.
  auto in_place = [](const std::filesystem::path& root, const FakeProcess& p) {
    // The pid directory is kept and only its files are rewritten, the way an exec, rename or
    // reparenting looks.
    auto dir = root / std::to_string(p.pid);
    for (const char* file : {"comm", "stat", "exe"}) std::filesystem::remove(dir / file);
    write_proc_tree(root, {p});
  };
  // A new process under the same pid: /proc makes it a new directory.
  auto reused = [](const std::filesystem::path& root, const FakeProcess& p) {
    // The old directory is moved aside before the new one is written and then removed, so the
    // pid's directory is a new one.
    auto dir = root / std::to_string(p.pid);
    std::filesystem::rename(dir, root / "gone");
    write_proc_tree(root, {p});
    std::filesystem::remove_all(root / "gone");
  };
  struct Change {
    const char* what;
    std::vector<FakeProcess> before;
    std::function<void(const std::filesystem::path&)> change;
    bool listed_after;
    // 1 means the very next scan must see the change; 16 and 64 bound changes that show only when
    // the registry re-reads an entry.
    int passes;  // within which the change shows
  };
  const FakeProcess shell_parent{.pid = kParent, .comm = "bash\n", .ppid = kShell};
  const FakeProcess plain{.pid = kPid, .comm = "foo\n", .ppid = kShell, .exe = "/usr/bin/foo"};
  const Change changes[] = {
      {"pid reused by a program of the same name below a launcher", {plain},
       [&](auto& root) { reused(root, {.pid = kPid, .comm = "foo\n", .ppid = kSteam, .exe = "/usr/bin/foo"}); }, true, 1},
      {"pid reused by a program of the same name in a game location", {plain},
       [&](auto& root) { reused(root, {.pid = kPid, .comm = "foo\n", .ppid = kShell, .exe = steamapps}); }, true, 1},
      {"exec into a game location under another name", {plain},
       [&](auto& root) { in_place(root, {.pid = kPid, .comm = "foo.x86_64\n", .ppid = kShell, .exe = steamapps}); }, true, 1},
      {"renamed to a known game", {plain},
       [&](auto& root) { in_place(root, {.pid = kPid, .comm = "cs2\n", .ppid = kShell, .exe = "/usr/bin/foo"}); }, true, 1},
      {"launcher parent ended: handed on to init", {{.pid = kPid, .comm = "foo\n", .ppid = kSteam, .exe = "/usr/bin/foo"}},
       [&](auto& root) {
         // Removing the launcher and reparenting to pid 1 takes away the only game signal, so the
         // record must go.
         std::filesystem::remove_all(root / std::to_string(kSteam));
         in_place(root, {.pid = kPid, .comm = "foo\n", .ppid = 1, .exe = "/usr/bin/foo"});
       },
       false, 1},
      {"parent ended and its pid reused: the child handed on to a launcher",
       {shell_parent, {.pid = kPid, .comm = "foo\n", .ppid = kParent, .exe = "/usr/bin/foo"}},
       [&](auto& root) {
         // The parent's pid now holds a fresh shell, while the child's parent changes to the
         // launcher.
         reused(root, shell_parent);
         in_place(root, {.pid = kPid, .comm = "foo\n", .ppid = kSteam, .exe = "/usr/bin/foo"});
       },
       true, 1},
      {"parent exec'd into a launcher", {shell_parent, {.pid = kPid, .comm = "foo\n", .ppid = kParent, .exe = "/usr/bin/foo"}},
       [&](auto& root) { in_place(root, {.pid = kParent, .comm = "steam\n", .ppid = kShell}); }, true, 1},
      {"exec into a game location keeping the short name", {plain},
       [&](auto& root) { in_place(root, {.pid = kPid, .comm = "foo\n", .ppid = kShell, .exe = steamapps}); }, true, 16},
      {"handed on to a launcher while the dead parent is still a zombie",
       {shell_parent, {.pid = kPid, .comm = "foo\n", .ppid = kParent, .exe = "/usr/bin/foo"}},
       [&](auto& root) { in_place(root, {.pid = kPid, .comm = "foo\n", .ppid = kSteam, .exe = "/usr/bin/foo"}); }, true, 64},
  };

  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto root = dir.path() / "proc";
    write_proc_tree(root, with_parents(c.before));
    GameRegistry registry({.proc_root = root});
    // Three scans before the change fill whatever the registry keeps and confirm the starting
    // state.
    for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(find_pid(registry.scan(0, 0, 0, 0), kPid) != nullptr, !c.listed_after);

    c.change(root);
    int pass = 1;
    while (pass < c.passes && (find_pid(registry.scan(0, 0, 0, 0), kPid) != nullptr) != c.listed_after) ++pass;
    EXPECT_EQ(find_pid(registry.scan(0, 0, 0, 0), kPid) != nullptr, c.listed_after) << "after " << pass << " passes";
  }
}

TEST(GameScan, MissingProcRootGivesNoRecords) {
  GameRegistry registry({.proc_root = "/nonexistent/kestrune/proc"});
  // A missing root gives an empty list rather than an error.
  EXPECT_TRUE(registry.scan(0, 0, 0, 0).empty());
}

TEST(GameScan, RealProcessNamedCs2IsListedAtOnce) {
  TempDir dir;
  auto game = dir.path() / "cs2";
  // The copy's file name sets comm after exec, so the real process reads "cs2".
  std::filesystem::copy_file("/bin/sleep", game);
  std::filesystem::permissions(game, std::filesystem::perms::owner_all);
  auto child = kestrune::testing::ChildProcess::start({.argv = {game.string(), "30"}});
  ASSERT_TRUE(child);

  // exec has replaced the forked test image once comm reads "cs2".
  GameRegistry registry({});
  const GameRecord* record = nullptr;
  std::vector<GameRecord> records;
  // Up to 200 scans 5 ms apart, since until exec completes comm still names the test binary.
  for (int i = 0; i < 200 && record == nullptr; ++i) {
    records = registry.scan(0, 0, 0, 0);
    record = find_pid(records, static_cast<std::uint32_t>(child->pid()));
    if (!record) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->id, "cs2");
  EXPECT_EQ(record->name, "Counter-Strike 2");
  EXPECT_TRUE(record->enabled);
  EXPECT_FALSE(record->pending_prompt);
}

TEST(GameScan, OnlyTheGivenUsersProcessesAreGames) {
  // Only root can start processes as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  TempDir dir;
  auto game = dir.path() / "cs2";
  std::filesystem::copy_file("/bin/sleep", game);
  // The directory and the copy get execute bits for group and others, so the other user can run
  // the copy.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  std::filesystem::permissions(game, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec);
  // The uid and gid given to setpriv below.
  constexpr uid_t kOther = 65534;
  auto own = kestrune::testing::ChildProcess::start({.argv = {game.string(), "30"}});
  auto others = kestrune::testing::ChildProcess::start(
      {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", game.string(), "30"}});
  // A game of that user that made itself undumpable, which gives the files of /proc/<pid> to root.
  auto undumpable = kestrune::testing::ChildProcess::start(
      {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                "import ctypes, time\nlibc = ctypes.CDLL(None)\nlibc.prctl(4, 0, 0, 0, 0)\n"
                "libc.prctl(15, b'cs2', 0, 0, 0)\nprint('renamed', flush=True)\ntime.sleep(30)\n"}});
  ASSERT_TRUE(own && others && undumpable);
  // Waiting for the printed line means the rename is done before any scan.
  ASSERT_TRUE(undumpable->wait_for("renamed", std::chrono::seconds(10))) << undumpable->output();
  const auto own_pid = static_cast<std::uint32_t>(own->pid());
  const auto others_pid = static_cast<std::uint32_t>(others->pid());
  const auto undumpable_pid = static_cast<std::uint32_t>(undumpable->pid());

  // Both listed by a scan of every user's processes, once exec has named them.
  GameRegistry everyone({});
  for (int i = 0; i < 400; ++i) {
    const auto records = everyone.scan(0, 0, 0, 0);
    if (find_pid(records, own_pid) && find_pid(records, others_pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(find_pid(everyone.scan(0, 0, 0, 0), others_pid), nullptr);

  // Another user's program named like a game once raised the tunnel for it.
  GameRegistry mine({.only_uid = ::geteuid()});
  auto records = mine.scan(0, 0, 0, 0);
  EXPECT_NE(find_pid(records, own_pid), nullptr);
  EXPECT_EQ(find_pid(records, others_pid), nullptr);
  EXPECT_EQ(find_pid(records, undumpable_pid), nullptr);
  GameRegistry theirs({.only_uid = kOther});
  records = theirs.scan(0, 0, 0, 0);
  EXPECT_EQ(find_pid(records, own_pid), nullptr);
  EXPECT_NE(find_pid(records, others_pid), nullptr);
  EXPECT_NE(find_pid(records, undumpable_pid), nullptr);
}

}  // namespace
}  // namespace kestrune::desktop
