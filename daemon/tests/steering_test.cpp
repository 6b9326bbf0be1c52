/*
 * Tests how the daemon steers game UDP traffic. sync_game_ports adds and removes per-port mangle
 * MARK rules. sync_game_pids moves requested processes and their descendants into a game cgroup
 * and back. Each of the two installs the fwmark policy rule and table route while either still
 * needs them. The fixture runs each call to completion on an IoThread against a root DaemonState,
 * whose ScriptedRunner records every command and whose ProcFixture supplies the process table and
 * cgroup tree. Further tests cover flow pinning by connection marks, direct-route parsing,
 * once-per-change warnings, and the process-tree readers with collect_targets.
 */
#include "daemon/steering.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/tests/system_change_fixture.h"
#include "tests/support/log_capture.h"

namespace kestrune::daemon {
namespace {

using testing::IoThread;
using kestrune::testing::LogCapture;
using testing::ProcFixture;
using testing::ScriptedRunner;
using testing::Commands;
using testing::write_file;
namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Argv = std::vector<std::string>;

// Exact argument lists the runner must record; the mark and table numbers in them must match what
// the daemon issues.
const Argv kRuleAdd{"ip", "rule", "add", "fwmark", "0x100", "lookup", "100"};
const Argv kRouteAdd{"ip", "route", "replace", "default", "dev", "tun_ks0", "table", "100"};
const Argv kRuleDel{"ip", "rule", "del", "fwmark", "0x100", "lookup", "100"};
const Argv kFlush{"ip", "route", "flush", "table", "100"};
const Argv kCgroupRuleAdd{"iptables", "-t", "mangle", "-A", "OUTPUT", "-p", "udp", "-m", "cgroup", "--path",
                          "kestrune-game", "-j", "MARK", "--set-mark", "0x100"};
const Argv kCgroupRuleDel{"iptables", "-t", "mangle", "-D", "OUTPUT", "-p", "udp", "-m", "cgroup", "--path",
                          "kestrune-game", "-j", "MARK", "--set-mark", "0x100"};
Argv port_add(const char* port) {
  return {"iptables", "-t", "mangle", "-A", "OUTPUT", "-p", "udp", "--sport", port, "-j", "MARK", "--set-mark", "0x100"};
}
Argv port_del(const char* port) {
  return {"iptables", "-t", "mangle", "-D", "OUTPUT", "-p", "udp", "--sport", port, "-j", "MARK", "--set-mark", "0x100"};
}

// Resumes the search one character past each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Root state with optimization on and the fixture's cgroup kernel. The constructor sets the game
// cgroup root under its lock, so every move happens inside the fixture.
struct Steering : ::testing::Test {
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>(runner, true);
  ProcFixture fixture;
  IoThread io;

  Steering() {
    state->optimization_active = true;
    state->cgroup_kernel = fixture.kernel();
    io.run([](std::shared_ptr<DaemonState> s, std::string root) -> asio::awaitable<void> {
      auto cg = co_await s->game_cgroup.lock();
      cg->root = root;
    }(state, fixture.cgroup().string()));
  }
  // ports and pids each run one sync to completion on the IO thread before returning.
  void ports(std::vector<std::uint16_t> list) { io.run(sync_game_ports(state, std::move(list))); }
  void pids(std::vector<std::uint32_t> list) { io.run(sync_game_pids(state, std::move(list))); }
  // Copies the record of moved processes and their origins while holding the game cgroup lock.
  std::map<std::uint32_t, std::string> moved() {
    return io.run([](std::shared_ptr<DaemonState> s) -> asio::awaitable<std::map<std::uint32_t, std::string>> {
      auto cg = co_await s->game_cgroup.lock();
      co_return cg->moved;
    }(state));
  }
  // Launcher 100 with children 101 and 102; 103 is a child of 101; 200 is unrelated.
  void launcher_tree() {
    fixture.add(1, 0, "/init.scope", "systemd");
    fixture.add(100, 1, "/user.slice/launcher.scope", "launcher");
    // A command name holding parentheses and spaces, which the stat parser must get past.
    fixture.add(101, 100, "/user.slice/launcher.scope", "game (main) x");
    fixture.add(102, 100, "/user.slice/launcher.scope");
    fixture.add(103, 101, "/user.slice/game.scope");
    fixture.add(200, 1, "/user.slice/other.scope");
  }
};

TEST_F(Steering, PortSetChangesRunTheRuleDifferencesAndPolicyRoutingFollowsThePorts) {
  struct Step {
    std::vector<std::uint16_t> ports;
    Commands expected;
  };
  // Steps apply in turn. Duplicates collapse and rules are added in ascending port order. The
  // first port brings the policy rule and route first. An unchanged set runs nothing. Emptying the
  // set drops the policy rule and table before the port rules.
  const Step steps[] = {
      {{27015, 27015, 3478}, {kRuleAdd, kRouteAdd, port_add("3478"), port_add("27015")}},
      {{27015, 3478}, {}},
      {{3478}, {port_del("27015")}},
      {{3478, 5000}, {port_add("5000")}},
      {{}, {kRuleDel, kFlush, port_del("3478"), port_del("5000")}},
      {{}, {}},
  };
  for (const auto& step : steps) {
    ports(step.ports);
    EXPECT_EQ(runner->take(), step.expected) << ::testing::PrintToString(step.ports);
  }
  EXPECT_FALSE(state->policy_routing_installed);
}

TEST_F(Steering, NothingChangesWhileOptimizationIsOff) {
  launcher_tree();
  // With optimization off, port and pid syncs touch neither commands nor cgroups.
  state->optimization_active = false;
  ports({27015});
  pids({100});
  pids({});
  EXPECT_THAT(runner->take(), IsEmpty());
  EXPECT_THAT(fixture.take_writes(), IsEmpty());
  EXPECT_FALSE(fs::exists(fixture.cgroup() / "kestrune-game"));
}

TEST_F(Steering, LauncherAndItsDescendantsMoveOnceAndASecondCallMovesNothing) {
  launcher_tree();
  LogCapture logs("debug");
  pids({100});
  // The cgroup rule is deleted before it is added, so a leftover copy is not doubled; policy
  // routing follows.
  EXPECT_EQ(runner->take(), (Commands{kCgroupRuleDel, kCgroupRuleAdd, kRuleAdd, kRouteAdd}));
  const std::string procs = "kestrune-game/cgroup.procs";
  // Four writes: 100 and all three of its descendants. 200 is not below 100 and stays.
  EXPECT_THAT(fixture.take_writes(), ElementsAre(Pair(procs, "100"), Pair(procs, "102"), Pair(procs, "101"),
                                                 Pair(procs, "103")));
  EXPECT_EQ(fixture.cgroup_of(200), "/user.slice/other.scope");
  EXPECT_TRUE(state->cgroup_active);
  EXPECT_TRUE(state->policy_routing_installed);
  // Not writable by others: a child cgroup of another user would keep it from being removed.
  EXPECT_EQ(fs::status(fixture.cgroup() / "kestrune-game").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_THAT(logs.text(), HasSubstr("Game cgroup active: every UDP packet of the game's processes goes through the tunnel"));
  EXPECT_THAT(logs.text(), HasSubstr("Moved 4 process(es) into the game cgroup"));

  LogCapture second("debug");
  // A repeat of the same set finds everything already inside: no command, no write, no Moved log,
  // and 103 keeps its first origin.
  pids({100});
  EXPECT_THAT(runner->take(), IsEmpty());
  EXPECT_THAT(fixture.take_writes(), IsEmpty());
  EXPECT_THAT(second.text(), Not(HasSubstr("Moved")));
  EXPECT_EQ(moved().at(103), "/user.slice/game.scope");
}

TEST_F(Steering, AUserMovesOnlyItsOwnProcessesAndNobodyMovesInitOrTheDaemon) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  fixture.add(1, 0, "/init.scope", "systemd", 0);
  fixture.add(self, 1, "/system.slice/kestrune-daemon.service", "kestrune-daemon", 0);
  fixture.add(300, 1, "/user.slice/game.scope", "game", 1000);
  fixture.add(301, 300, "/user.slice/game.scope", "setuid-helper", 0);
  fixture.add(400, 1, "/user.slice/other.scope", "other", 2000);
  const std::string procs = "kestrune-game/cgroup.procs";

  LogCapture logs;
  // As uid 1000 the targets are 1, the daemon, 300, its child 301 and 400. Only 300 belongs to uid
  // 1000 and is neither init nor the daemon, so there is one write and a single WARN counts the
  // other 4.
  io.run(sync_game_pids(state, {1, self, 300, 400}, 1000u));
  EXPECT_THAT(fixture.take_writes(), ElementsAre(Pair(procs, "300")));
  EXPECT_EQ(count_of(logs.text(), "WARN"), 1u) << logs.text();
  EXPECT_THAT(logs.text(), HasSubstr("Not moving 4 process(es) into the game cgroup (not of uid 1000, init or the daemon)"));

  // Root may move anyone's processes, but still never init or the daemon.
  io.run(sync_game_pids(state, {1, self, 400}));
  EXPECT_THAT(fixture.take_writes(), ElementsAre(Pair(procs, "400")));
  EXPECT_EQ(fixture.cgroup_of(1), "/init.scope");
  EXPECT_EQ(fixture.cgroup_of(self), "/system.slice/kestrune-daemon.service");
}

TEST_F(Steering, APortOfTheDaemonsOwnSocketsIsNeverMarked) {
  // The hook reports 41000 and 5354 as the daemon's own ports. 5354 is not requested, so only
  // 41000 is refused and named.
  state->host.own_udp_ports = [] { return std::set<std::uint16_t>{41000, 5354}; };
  LogCapture logs;
  ports({41000, 27015});
  EXPECT_EQ(runner->take(), (Commands{kRuleAdd, kRouteAdd, port_add("27015")}));
  EXPECT_THAT(logs.text(), HasSubstr("Not marking UDP port(s) 41000: sockets of the daemon itself use them"));
  // Only the daemon's own sockets: the list comes from the process's descriptors.
  asio::io_context io_context;
  // Binding port 0 lets the system pick a port, which the real reader must then list.
  asio::ip::udp::socket socket(io_context, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  EXPECT_TRUE(read_own_udp_ports().contains(socket.local_endpoint().port()));
}

TEST_F(Steering, FlowsKeepTheirPathThroughConnectionMarksOrSteeringWorksAsBeforeWithoutThem) {
  // The second call adds nothing; the expected list holds each command once.
  install_flow_pinning(*state);
  install_flow_pinning(*state);
  // Both OUTPUT rules insert at position 1, so restore, inserted second, ends up above keep and is
  // matched first.
  const Argv keep{"iptables", "-t", "mangle", "-I", "OUTPUT", "1", "-p", "udp", "-m", "connmark", "!", "--mark",
                  "0x0/0x300", "-j", "RETURN"};
  const Argv restore{"iptables", "-t", "mangle", "-I", "OUTPUT", "1", "-p", "udp", "-m", "connmark", "!", "--mark",
                     "0x0/0x300", "-j", "CONNMARK", "--restore-mark", "--nfmask", "0x300", "--ctmask", "0x300"};
  const Argv rule{"ip", "rule", "add", "fwmark", "0x200/0x200", "lookup", "102"};
  const Argv tunnel{"iptables", "-t", "mangle", "-A", "POSTROUTING", "-o", "tun_ks0", "-p", "udp", "-m", "connmark",
                    "--mark", "0x0/0x300", "-j", "CONNMARK", "--or-mark", "0x100"};
  const Argv direct{"iptables", "-t", "mangle", "-A", "POSTROUTING", "!", "-o", "tun_ks0", "-p", "udp", "-m",
                    "connmark", "--mark", "0x0/0x300", "-j", "CONNMARK", "--or-mark", "0x200"};
  EXPECT_EQ(runner->take(), (Commands{keep, restore, rule, tunnel, direct}));
  EXPECT_TRUE(state->flow_pinning);

  // The road a game server had before its host route into the tunnel.
  const auto server = asio::ip::make_address_v4("198.18.9.9");
  // A gateway keeps via and dev while src and the cache line are dropped. A path through the
  // tunnel itself, or empty text, gives no command.
  EXPECT_EQ(direct_route_command(server, "198.18.9.9 via 198.18.6.2 dev veth0 src 198.18.6.1 uid 0 \n    cache \n"),
            (Argv{"ip", "route", "replace", "198.18.9.9/32", "via", "198.18.6.2", "dev", "veth0", "table", "102"}));
  EXPECT_EQ(direct_route_command(server, "198.18.9.9 dev eth0 src 198.18.9.2 uid 0 \n    cache \n"),
            (Argv{"ip", "route", "replace", "198.18.9.9/32", "dev", "eth0", "table", "102"}));
  EXPECT_EQ(direct_route_command(server, "198.18.9.9 dev tun_ks0 src 10.16.0.2 uid 0 \n    cache \n"), std::nullopt);
  EXPECT_EQ(direct_route_command(server, ""), std::nullopt);

  // A kernel without the connection-mark match: one WARN, nothing left behind, steering as before.
  auto bare = std::make_shared<DaemonState>(runner, true);
  // Every mangle insert and check exits 2, as on a kernel without the connmark match.
  runner->answer({"iptables", "-t", "mangle", "-I"}, "", 2);
  runner->answer({"iptables", "-t", "mangle", "-C"}, "", 2);
  LogCapture logs;
  install_flow_pinning(*bare);
  // flow_pinning stays false, one WARN names the exit status, and no ERROR is logged.
  EXPECT_FALSE(bare->flow_pinning);
  EXPECT_THAT(logs.text(), HasSubstr("Connection marks are not available (iptables exit status 2)"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("ERROR")));
}

TEST_F(Steering, ProcessesStartedAfterTheFirstCallArePickedUpByTheNextAndKeepTheirFirstOrigin) {
  launcher_tree();
  pids({100, 101});
  fixture.take_writes();
  fixture.add(104, 102, "/user.slice/launcher.scope");
  // Another tool moved 101 out meanwhile; the next call takes it back but remembers where it
  // first came from.
  fixture.set_cgroup(101, "/elsewhere");
  pids({100});
  // The next sync, with only 100 requested, still finds the new 104 and takes 101 back. moved
  // keeps 101's first origin, the launcher scope.
  EXPECT_THAT(fixture.take_writes(), ElementsAre(Pair("kestrune-game/cgroup.procs", "104"),
                                                 Pair("kestrune-game/cgroup.procs", "101")));
  EXPECT_EQ(moved().at(101), "/user.slice/launcher.scope");
}

TEST_F(Steering, UnreadableOrForeignProcessEntriesAreSkipped) {
  launcher_tree();
  // 300 has an unparsable stat and is not requested. The self entry names 100 as its parent yet
  // must not add a target.
  write_file(fixture.proc() / "300" / "stat", "garbage without parentheses");
  write_file(fixture.proc() / "self" / "stat", "1 (x) S 100 1");
  // 105 has no cgroup file, 106 is already in the game cgroup, and 999 does not exist.
  fixture.add(105, 100, "");
  fs::remove(fixture.proc() / "105" / "cgroup");
  fixture.add(106, 100, "/kestrune-game");  // already inside, not moved by the daemon
  pids({100, 999});
  const auto writes = fixture.take_writes();
  // Exactly the four processes from 100 to 103.
  EXPECT_EQ(writes.size(), 4u);
  for (const auto& w : writes) EXPECT_THAT(w.second, Not(AnyOf("105", "106", "999")));
  EXPECT_FALSE(moved().contains(106));
}

TEST_F(Steering, ReleaseMovesBackOnlyProcessesStillInsideAndKeepsPolicyRoutingWhilePortsExist) {
  launcher_tree();
  ports({27015});
  pids({100});
  runner->take();
  fixture.take_writes();
  // Before the release, 101 is moved elsewhere and 103 exits.
  fixture.set_cgroup(101, "/moved/by/someone/else");
  fixture.exit(103);

  LogCapture logs;
  pids({});
  // Only the cgroup rule goes, because port 27015 still needs policy routing.
  EXPECT_EQ(runner->take(), (Commands{kCgroupRuleDel}));
  // Just 100 and 102 return to their origin; 101 is left where another tool put it.
  EXPECT_THAT(fixture.take_writes(),
              ElementsAre(Pair("user.slice/launcher.scope/cgroup.procs", "100"),
                          Pair("user.slice/launcher.scope/cgroup.procs", "102")));
  EXPECT_EQ(fixture.cgroup_of(101), "/moved/by/someone/else");
  EXPECT_FALSE(fs::exists(fixture.cgroup() / "kestrune-game"));
  EXPECT_FALSE(state->cgroup_active);
  EXPECT_TRUE(state->policy_routing_installed);
  EXPECT_THAT(moved(), IsEmpty());
  EXPECT_THAT(logs.text(), HasSubstr("Game cgroup released"));

  // Released already: nothing more to do but drop the policy routing once the ports go.
  pids({});
  EXPECT_THAT(runner->take(), IsEmpty());
  ports({});
  // The policy rule and flush come before the port rule delete, as in the step table above.
  EXPECT_EQ(runner->take(), (Commands{kRuleDel, kFlush, port_del("27015")}));
}

TEST_F(Steering, AGameWhoseScopeWasRemovedWhenItMovedInGoesBackToThatScopeMadeAgain) {
  // Alone in its scope, as an app started from the desktop is: systemd removes the scope once the
  // game has moved into the game cgroup.
  fixture.add(1, 0, "/init.scope", "systemd");
  fixture.add(300, 1, "/user.slice/app-cs2.scope", "cs2");
  fs::create_directories(fixture.cgroup() / "user.slice");
  // 300 moves in while its origin scope exists; the scope is then removed under it.
  pids({300});
  fixture.remove_cgroup("user.slice/app-cs2.scope");
  fixture.take_writes();

  LogCapture logs;
  pids({});
  // The scope is made again under the remaining user.slice and 300 returns there. The removal is
  // reported without an ERROR.
  EXPECT_THAT(fixture.take_writes(), ElementsAre(Pair("user.slice/app-cs2.scope/cgroup.procs", "300"),
                                                 Pair("user.slice/app-cs2.scope/cgroup.procs", "300")));
  EXPECT_EQ(fixture.cgroup_of(300), "/user.slice/app-cs2.scope");
  EXPECT_FALSE(fs::exists(fixture.cgroup() / "kestrune-game"));
  EXPECT_THAT(logs.text(), HasSubstr("The cgroup /user.slice/app-cs2.scope that process 300 came from was removed"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("ERROR")));

  // With the slice above it gone too, nothing is made up: the process stays on record as stuck.
  fixture.set_cgroup(300, "/kestrune-game");
  fixture.remove_cgroup("user.slice");
  const std::map<std::uint32_t, std::string> moved_before{{300, "/user.slice/app-cs2.scope"}};
  // With user.slice gone, move_back makes no directory and returns the entries it could not move,
  // here the whole map.
  EXPECT_EQ(move_back(fixture.kernel(), fixture.cgroup().string(), moved_before), moved_before);
  EXPECT_FALSE(fs::exists(fixture.cgroup() / "user.slice"));
}

TEST_F(Steering, ReleaseWithoutPortsRemovesThePolicyRoutingAndEmptyPortsKeepItWhileTheCgroupIsActive) {
  launcher_tree();
  ports({27015});
  pids({100});
  // Emptying the ports while the cgroup is active deletes only the port rule; policy routing stays
  // for the cgroup.
  ports({});
  EXPECT_EQ(runner->take().back(), port_del("27015"));
  EXPECT_TRUE(state->policy_routing_installed);
  pids({});
  // The release then removes the cgroup rule and, with no ports left, the policy rule and table.
  EXPECT_EQ(runner->take(), (Commands{kCgroupRuleDel, kRuleDel, kFlush}));
}

// The desktop repeats SYNC_GAME_PIDS twice a second while a game runs: the failure is logged
// when it starts, and its repeats are counted when it ends.
TEST_F(Steering, WithoutACgroup2MountTheCgroupIsNotCreatedAndTheWarningComesOncePerChange) {
  launcher_tree();
  state->cgroup_kernel = fixture.kernel(/*cgroup2=*/false);
  LogCapture logs;
  // Four failing calls log one warning; the other 3 are held back for a later count.
  for (int i = 0; i < 4; ++i) pids({100});
  EXPECT_THAT(runner->take(), IsEmpty());
  EXPECT_THAT(fixture.take_writes(), IsEmpty());
  EXPECT_FALSE(fs::exists(fixture.cgroup() / "kestrune-game"));
  EXPECT_FALSE(state->cgroup_active);
  const std::string failure = "Cannot create the game cgroup (" + fixture.cgroup().string() + " is not a cgroup2 mount)";
  EXPECT_EQ(count_of(logs.text(), failure + "; game traffic stays marked by port only"), 1u) << logs.text();
  EXPECT_EQ(count_of(logs.text(), "Cannot create the game cgroup"), 1u) << logs.text();

  // Mounted now: the count of repeats, then the cgroup.
  state->cgroup_kernel = fixture.kernel(/*cgroup2=*/true);
  // The first success logs "3 more time(s) since" before the activation message.
  pids({100});
  EXPECT_TRUE(state->cgroup_active);
  const auto repeats = logs.text().find(failure + ": 3 more time(s) since");
  const auto active = logs.text().find("Game cgroup active");
  ASSERT_NE(repeats, std::string::npos) << logs.text();
  EXPECT_LT(repeats, active);
  pids({100});
  // Two lines in all: the first warning and the repeat count. A further success adds none.
  EXPECT_EQ(count_of(logs.text(), "Cannot create the game cgroup"), 2u) << logs.text();
}

TEST_F(Steering, ACgroupRootThatCannotHoldTheDirectoryWarnsWithTheSystemError) {
  launcher_tree();
  // A root that does not exist makes creation fail with ENOENT, whose text the warning carries,
  // and no rule runs.
  io.run([](std::shared_ptr<DaemonState> s, std::string root) -> asio::awaitable<void> {
    auto cg = co_await s->game_cgroup.lock();
    cg->root = root;
  }(state, (fixture.dir() / "missing").string()));
  LogCapture logs;
  pids({100});
  EXPECT_THAT(logs.text(), HasSubstr("Cannot create the game cgroup (No such file or directory)"));
  EXPECT_THAT(runner->take(), IsEmpty());
}

TEST(ProcessTree, ParentComesAfterTheLastParenthesisOfTheCommandName) {
  ProcFixture fixture;
  // The name holds " S 99 (", so only a parser that reads after the last ")" finds parent 1. The
  // empty name of 11 must still parse.
  fixture.add(10, 1, "/", "a) S 99 (b");
  fixture.add(11, 10, "/", "");
  const auto tree = read_process_tree(fixture.proc());
  EXPECT_THAT(tree.at(1), ElementsAre(10));
  EXPECT_THAT(tree.at(10), ElementsAre(11));
  EXPECT_FALSE(tree.contains(99));
}

TEST(ProcessTree, TargetsHoldEachRequestedIdAndDescendantOnceEvenWithCycles) {
  const ProcessTree tree{{1, {2, 3}}, {2, {4}}, {4, {1}}};
  // Requests 2, 1, 2 over the cycle 1 to 2 to 4 to 1: each id appears once, and 3 is reached
  // through 1.
  const std::uint32_t requested[] = {2, 1, 2};
  EXPECT_THAT(collect_targets(tree, requested), ElementsAre(2, 4, 1, 3));
}

// A shell with two children and a grandchild: both ways of reading the tree find the same
// descendants of it and of this process.
TEST(ProcessTree, ChildrenListsFindWhatTheWholeTreeFinds) {
  // Probes with an empty list; a falsy result skips the test.
  if (!read_process_subtrees("/proc", std::vector<std::uint32_t>{})) {
    GTEST_SKIP() << "this kernel keeps no per-thread children lists";
  }
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  // Child: its own process group, so kill(-shell) reaches the shell and every sleep. It exits 127
  // only if exec fails.
  if (shell == 0) {
    (void)::setpgid(0, 0);  // one group, so that the whole tree goes at the end
    ::execl("/bin/sh", "sh", "-c", "sleep 30 & (sleep 30 & wait) & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto mine = static_cast<std::uint32_t>(::getpid());
  const auto theirs = static_cast<std::uint32_t>(shell);
  std::vector<std::uint32_t> whole, cut;
  // Polls every 20 ms, up to about 2 s, until whole holds this process, the shell and three
  // sleeps.
  for (int attempt = 0; attempt < 100; ++attempt) {  // until the shell has made its three children
    ::usleep(20'000);
    whole = collect_targets(read_process_tree("/proc"), std::vector<std::uint32_t>{mine});
    if (whole.size() >= 5) break;
  }
  // Both readers start from this process, so their sets must match.
  cut = collect_targets(*read_process_subtrees("/proc", std::vector<std::uint32_t>{mine}), std::vector<std::uint32_t>{mine});
  const auto of_shell = collect_targets(*read_process_subtrees("/proc", std::vector<std::uint32_t>{theirs}),
                                        std::vector<std::uint32_t>{theirs});
  ::kill(-shell, SIGKILL);
  ::kill(shell, SIGKILL);
  (void)::waitpid(shell, nullptr, 0);
  EXPECT_GE(whole.size(), 5u);  // this process, the shell, its two children and a grandchild
  EXPECT_EQ(std::set<std::uint32_t>(cut.begin(), cut.end()), std::set<std::uint32_t>(whole.begin(), whole.end()));
  // From the shell down: everything except this process.
  EXPECT_EQ(of_shell.size(), whole.size() - 1);
  // A missing proc root gives no result.
  EXPECT_FALSE(read_process_subtrees("/nonexistent/kestrune", std::vector<std::uint32_t>{mine}));
}

}  // namespace
}  // namespace kestrune::daemon
