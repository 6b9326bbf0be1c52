/*
 * Tests the recovery journal, which keeps on file the system changes the daemon has made so that a
 * later start can undo what a killed daemon left behind. RecoveryRecord values must survive encode
 * and decode, and damaged text must be rejected. undo_recorded replays each removal in a fixed
 * order and moves processes back. For a root state, start_recovery_journal first undoes leftovers
 * found in the file, then journals each change as the sync calls make it. Removals that fail stay
 * on file under undo_failed, and retry_failed_undo or undo_leftovers try them again.
 */
#include "daemon/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/dns_redirect.h"
#include "daemon/steering.h"
#include "daemon/tunnel_control.h"
#include "daemon/tests/system_change_fixture.h"
#include "tests/support/log_capture.h"

namespace kestrune::daemon {
namespace {

using kestrune::testing::LogCapture;
using testing::Commands;
using testing::IoThread;
using testing::ProcFixture;
using testing::ScriptedRunner;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// Fills every field, so the round trip compares each one and empty() must see content. The cgroup
// root is a parameter so that undo tests can point it at the fixture's tree.
RecoveryRecord full_record(const std::string& cgroup_root) {
  RecoveryRecord r;
  r.policy_routing = true;
  r.ports = {3478, 27015};
  r.cgroup = true;
  r.cgroup_root = cgroup_root;
  r.moved = {{100, "/user.slice/launcher.scope"}, {101, "/user.slice/game.scope"}};
  r.routes = {"198.18.9.9"};
  r.dns_redirect_port = 5354;
  r.saved_link_dns = SavedLinkDns{.interface = "eth0", .dns = {"198.18.0.53"}, .domains = {}};
  return r;
}

TEST(RecoveryRecord, SurvivesTheFileAndRejectsDamagedText) {
  const auto r = full_record("/sys/fs/cgroup");
  const auto back = decode_recovery_record(encode_recovery_record(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  EXPECT_TRUE(RecoveryRecord{}.empty());
  EXPECT_FALSE(r.empty());
  // Each text must fail to decode: empty input, a cut-off array, a port above 65535 or below zero,
  // a moved pid of 4294967296 (one past the largest 32-bit value), a pid key that is not a number,
  // and a saved_link_dns object with no fields.
  const char* damaged[] = {"",
                           "[1,2",
                           R"({"ports":[70000]})",
                           R"({"ports":[-1]})",
                           R"({"moved":{"4294967296":"/a"}})",
                           R"({"moved":{"x":"/a"}})",
                           R"({"saved_link_dns":{}})"};
  for (const char* text : damaged) {
    EXPECT_FALSE(decode_recovery_record(text)) << text;
  }
}

TEST(Recovery, UndoRunsEveryRemovalInShutdownOrderAndMovesProcessesBack) {
  ProcFixture fixture;
  fixture.add(100, 1, "/kestrune-game");
  fixture.add(101, 1, "/somewhere/else");
  // Process 100 sits in the game cgroup and 101 outside it. The directory exists so that the undo
  // has one to remove.
  fs::create_directories(fixture.cgroup() / "kestrune-game");
  ScriptedRunner runner;
  EXPECT_TRUE(undo_recorded(runner, fixture.kernel(), full_record(fixture.cgroup().string())).empty());
  const std::vector<std::string> mark_tail{"-j", "MARK", "--set-mark", "0x100"};
  // Builds the per-port delete, which shares its mark tail with the cgroup rule.
  auto port_del = [&](const char* port) {
    std::vector<std::string> a{"iptables", "-t", "mangle", "-D", "OUTPUT", "-p", "udp", "--sport", port};
    a.insert(a.end(), mark_tail.begin(), mark_tail.end());
    return a;
  };
  // Expected order: restore the saved link DNS and domains (an empty domain list becomes one empty
  // argument), then drop the DNS redirect, the host route, each port rule in ascending order, the
  // cgroup rule, and the policy rule before its table is flushed.
  EXPECT_EQ(runner.take(),
            (Commands{{"resolvectl", "dns", "eth0", "198.18.0.53"},
                      {"resolvectl", "domain", "eth0", ""},
                      {"iptables", "-t", "nat", "-D", "OUTPUT", "-p", "udp", "--dport", "53", "-m", "owner", "!",
                       "--uid-owner", "0", "-j", "REDIRECT", "--to-ports", "5354"},
                      {"ip", "route", "del", "198.18.9.9/32"},
                      port_del("3478"),
                      port_del("27015"),
                      {"iptables", "-t", "mangle", "-D", "OUTPUT", "-p", "udp", "-m", "cgroup", "--path",
                       "kestrune-game", "-j", "MARK", "--set-mark", "0x100"},
                      {"ip", "rule", "del", "fwmark", "0x100", "lookup", "100"},
                      {"ip", "route", "flush", "table", "100"}}));
  // Only 100 is written back, to its recorded origin taken relative to the cgroup root. 101 is no
  // longer in the game cgroup, so it is left where it is.
  EXPECT_THAT(fixture.take_writes(), ::testing::ElementsAre(Pair("user.slice/launcher.scope/cgroup.procs", "100")));
  EXPECT_FALSE(fs::exists(fixture.cgroup() / "kestrune-game"));
}

// Every DaemonState made here shares one runner and the fixture's cgroup kernel, so a second state
// is the next start on the same system. The journal file sits under the fixture directory.
struct RecoveryAtStart : ::testing::Test {
  ProcFixture fixture;
  fs::path file = fixture.dir() / "run" / "kestrune" / "daemon-state.json";
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();

  std::shared_ptr<DaemonState> fresh_state(bool root) {
    auto s = std::make_shared<DaemonState>(runner, root);
    s->cgroup_kernel = fixture.kernel();
    return s;
  }
};

TEST_F(RecoveryAtStart, AChangeIsOnFileAsItIsMadeAndAKilledDaemonsLeftoversAreUndoneNextStart) {
  fixture.add(100, 1, "/user.slice/game.scope");
  IoThread io;
  {
    // This state behaves as a daemon killed at the end of the block: it never runs a shutdown.
    auto killed = fresh_state(true);
    start_recovery_journal(*killed, file);
    ASSERT_TRUE(killed->recovery);
    EXPECT_FALSE(fs::exists(file)) << "nothing changed yet";
    killed->optimization_active = true;
    // Points the game cgroup at the fixture's tree before pid 100 is synced.
    io.run([](std::shared_ptr<DaemonState> s, std::string root) -> asio::awaitable<void> {
      (co_await s->game_cgroup.lock())->root = root;
    }(killed, fixture.cgroup().string()));
    io.run(sync_game_ports(killed, {27015}));
    io.run(sync_game_pids(killed, {100}));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
    const auto record = decode_recovery_record(testing::read_file(file));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->policy_routing);
    EXPECT_EQ(record->ports, (std::set<std::uint16_t>{27015}));
    EXPECT_TRUE(record->cgroup);
    EXPECT_THAT(record->moved, UnorderedElementsAre(Pair(100u, "/user.slice/game.scope")));
    // Killed here: no shutdown runs.
  }
  // Drops the first daemon's commands and writes, so that only what the next start undoes is
  // checked.
  runner->take();
  fixture.take_writes();

  LogCapture logs;
  auto next = fresh_state(true);
  start_recovery_journal(*next, file);
  const auto undone = runner->take();
  EXPECT_EQ(undone.size(), 4u);  // port rule, cgroup rule, policy rule, policy table
  // The policy table flush comes last, matching the shutdown order of the undo test above.
  EXPECT_EQ(undone.back(), (std::vector<std::string>{"ip", "route", "flush", "table", "100"}));
  EXPECT_EQ(fixture.cgroup_of(100), "/user.slice/game.scope");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(logs.text(), HasSubstr("WARN"));
  EXPECT_THAT(logs.text(), HasSubstr("changes left by an earlier daemon were found in " + file.string()));
  EXPECT_FALSE(next->optimization_active);
}

TEST_F(RecoveryAtStart, AnOrderlyStopLeavesNoFileAndAStartFindsNothingToUndo) {
  IoThread io;
  auto state = fresh_state(true);
  start_recovery_journal(*state, file);
  state->optimization_active = true;
  io.run(sync_game_ports(state, {27015, 3478}));
  EXPECT_TRUE(fs::exists(file));
  // An empty port list takes back the last change, so the file goes now rather than at shutdown,
  // and the following start finds nothing to run or log.
  io.run(sync_game_ports(state, {}));
  EXPECT_FALSE(fs::exists(file));
  runner->take();
  LogCapture logs;
  start_recovery_journal(*fresh_state(true), file);
  EXPECT_THAT(runner->take(), IsEmpty());
  EXPECT_THAT(logs.text(), IsEmpty());
}

TEST_F(RecoveryAtStart, AReleasedCgroupLeavesNoFileBehind) {
  fixture.add(100, 1, "/user.slice/game.scope");
  IoThread io;
  auto state = fresh_state(true);
  start_recovery_journal(*state, file);
  state->optimization_active = true;
  io.run([](std::shared_ptr<DaemonState> s, std::string root) -> asio::awaitable<void> {
    (co_await s->game_cgroup.lock())->root = root;
  }(state, fixture.cgroup().string()));
  io.run(sync_game_pids(state, {100}));
  EXPECT_TRUE(fs::exists(file));
  // Releasing the cgroup and then clearing the ports leaves nothing on record, so the file is
  // removed.
  io.run(sync_game_pids(state, {}));
  io.run(sync_game_ports(state, {}));
  EXPECT_FALSE(fs::exists(file)) << testing::read_file(file);
}

// The descriptors run out while SET_OPTIMIZATION false and SET_DNS false undo their changes:
// nothing is forgotten, and the next request finishes the job.
TEST_F(RecoveryAtStart, AnUndoThatCannotRunStaysOnFileAndIsTriedAgain) {
  IoThread io;
  auto state = fresh_state(true);
  start_recovery_journal(*state, file);
  state->optimization_active = true;
  io.run(sync_game_ports(state, {27015}));
  io.run(sync_routes(state, {asio::ip::make_address_v4("198.18.9.9")}));
  // Writes a DNS redirect port straight into the journal, as if one were installed, so that
  // disable_dns has one to undo.
  journal(*state, [](RecoveryRecord& r) { r.dns_redirect_port = 5354; });
  state->dns_active = true;

  // From here every iptables and ip command fails to start, so each removal made by the disables
  // fails.
  runner->cannot_start({"iptables"});
  runner->cannot_start({"ip"});
  runner->take();
  LogCapture logs;
  io.run(disable_optimization(state));
  io.run(disable_dns(state));
  EXPECT_FALSE(state->optimization_active);
  EXPECT_FALSE(state->dns_active);
  // The flags still go false. The file keeps nothing live and holds every failed removal under
  // undo_failed.
  auto on_file = decode_recovery_file(testing::read_file(file));
  ASSERT_TRUE(on_file) << on_file.error();
  EXPECT_TRUE(on_file->live.empty());
  EXPECT_EQ(on_file->undo_failed.ports, (std::set<std::uint16_t>{27015}));
  EXPECT_EQ(on_file->undo_failed.routes, (std::set<std::string>{"198.18.9.9"}));
  EXPECT_TRUE(on_file->undo_failed.policy_routing);
  EXPECT_EQ(on_file->undo_failed.dns_redirect_port, std::optional<std::uint16_t>(5354));
  EXPECT_THAT(logs.text(), HasSubstr("ERROR"));
  EXPECT_THAT(logs.text(), HasSubstr("Undo failed (cannot run: Too many open files): iptables -t nat -D OUTPUT"));

  // Still out of descriptors: the next request tries again and keeps what fails.
  runner->take();
  // A retry while commands still cannot start attempts the route removal again and keeps the file.
  io.run(retry_failed_undo(state));
  EXPECT_THAT(runner->take(), ::testing::Contains(std::vector<std::string>{"ip", "route", "del", "198.18.9.9/32"}));
  EXPECT_TRUE(fs::exists(file));

  // A port marked again meanwhile is in use: its leftover copy waits for the removal to come.
  runner->forget({"iptables"});
  runner->forget({"ip"});
  state->optimization_active = true;
  io.run(sync_game_ports(state, {27015}));
  runner->take();
  io.run(retry_failed_undo(state));
  const auto retried = runner->take();
  // No argument list may mention 27015, because that port's removal is held back; the route
  // removal goes ahead.
  EXPECT_THAT(retried, ::testing::Not(::testing::Contains(::testing::Contains(std::string("27015")))));
  EXPECT_THAT(retried, ::testing::Contains(std::vector<std::string>{"ip", "route", "del", "198.18.9.9/32"}));
  on_file = decode_recovery_file(testing::read_file(file));
  ASSERT_TRUE(on_file);
  // So does the policy routing that the port brought back.
  EXPECT_EQ(on_file->undo_failed, (RecoveryRecord{.policy_routing = true, .ports = {27015}}));

  // Once the port is unmarked and optimization is disabled, a retry clears every pending undo and
  // the file goes.
  io.run(sync_game_ports(state, {}));
  io.run(disable_optimization(state));
  io.run(retry_failed_undo(state));
  EXPECT_FALSE(fs::exists(file)) << testing::read_file(file);
}

TEST_F(RecoveryAtStart, CleanupKeepsWhatItCannotUndoAndARemovalOfSomethingGoneIsDone) {
  RecoveryRecord left;
  left.ports = {27015};
  left.routes = {"198.18.9.9"};
  // Leftovers as a killed daemon would leave them: a port rule and a route are live, and policy
  // routing has already failed once.
  testing::write_file(file, encode_recovery_file({.live = left, .undo_failed = RecoveryRecord{.policy_routing = true}}));
  // The rule is still there and cannot be removed; the route is already gone.
  runner->answer({"iptables", "-t", "mangle", "-D"}, "", 4);
  runner->answer({"iptables", "-t", "mangle", "-C"}, "", 0);
  runner->answer({"ip", "route", "del"}, "", 2);
  runner->answer({"ip", "rule", "del"}, "", 2);
  runner->answer({"ip", "route", "flush"}, "", 2);
  RecoveryRecord failed;
  ASSERT_TRUE(undo_leftovers(*runner, fixture.kernel(), file, &failed));
  // Only the port stays failed; the route, policy rule and flush count as done, and the file keeps
  // the failure.
  EXPECT_EQ(failed, RecoveryRecord{.ports = {27015}});
  auto on_file = decode_recovery_file(testing::read_file(file));
  ASSERT_TRUE(on_file);
  EXPECT_EQ(on_file->undo_failed, failed);

  // The check now exits 1, so the rule is absent and its failed delete counts as done. failed
  // becomes empty and the file is removed.
  runner->answer({"iptables", "-t", "mangle", "-C"}, "", 1);
  ASSERT_TRUE(undo_leftovers(*runner, fixture.kernel(), file, &failed));
  EXPECT_TRUE(failed.empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RecoveryAtStart, AnUnreadableFileStillRemovesTheFixedRules) {
  testing::write_file(file, "{\"policy_routing\":tr");
  LogCapture logs;
  start_recovery_journal(*fresh_state(true), file);
  const auto undone = runner->take();
  // With no readable record, the fixed removals run anyway: the DNS redirect to port 5354 first,
  // the policy table flush among them, and the flow-pinning deletes last. The file is then
  // removed.
  EXPECT_EQ(undone.front(), (std::vector<std::string>{"iptables", "-t", "nat", "-D", "OUTPUT", "-p", "udp", "--dport",
                                                      "53", "-m", "owner", "!", "--uid-owner", "0", "-j", "REDIRECT",
                                                      "--to-ports", "5354"}));
  EXPECT_THAT(undone, ::testing::Contains(std::vector<std::string>{"ip", "route", "flush", "table", "100"}));
  EXPECT_EQ(undone.back(), flow_pinning_delete_commands().back());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(logs.text(), HasSubstr("cannot be read"));
}

TEST_F(RecoveryAtStart, AnOrdinaryUserNeitherUndoesNorKeepsAFile) {
  testing::write_file(file, encode_recovery_record(full_record("/sys/fs/cgroup")));
  auto state = fresh_state(false);
  // Without root the journal stays off, nothing is undone, and the file is left in place.
  start_recovery_journal(*state, file);
  EXPECT_FALSE(state->recovery);
  EXPECT_THAT(runner->take(), IsEmpty());
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace kestrune::daemon
