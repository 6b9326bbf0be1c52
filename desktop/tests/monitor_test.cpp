#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "desktop/monitor.h"
#include "desktop/udp_sockets.h"
#include "desktop/tests/daemon_stand_in.h"
#include "desktop/tests/fixtures.h"
#include "tests/support/log_capture.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DaemonStandIn;
using testing::FakeProcess;
using testing::ScriptedRunner;
using testing::TempDir;

// One request per connection, one line each way.
DaemonRequester unix_requester(std::filesystem::path path) {
  // Each call opens a new connection, writes the request as one JSON line and parses the reply up
  // to the first newline; connect and write errors carry their own message, while a failed read
  // carries a fixed one.
  return [path](nlohmann::json request) -> asio::awaitable<tl::expected<nlohmann::json, std::string>> {
    constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.string()), use_tuple);
    if (ec) co_return tl::unexpected(ec.message());
    std::string line = request.dump() + "\n";
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(line), use_tuple);
    if (wec) co_return tl::unexpected(wec.message());
    asio::streambuf in;
    auto [rec, n] = co_await asio::async_read_until(socket, in, '\n', use_tuple);
    if (rec) co_return tl::unexpected(std::string("No response from daemon"));
    std::string reply(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
    co_return nlohmann::json::parse(reply);
  };
}

const char* const kSsHeader =
    "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n";

// dir is declared first, so socket_path can be derived from it in its initializer.
struct MonitorRig {
  TempDir dir;
  std::filesystem::path socket_path = dir.path() / "kestrune.sock";
  // The fake clock starts one hour after its epoch and moves only through sleep and the tests.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> sleeps;
  std::string ss_output = kSsHeader;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> detection = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<GameRegistry> games;
  std::shared_ptr<MetricsStore> metrics = std::make_shared<MetricsStore>();
  std::shared_ptr<ScriptedRunner> runner;
  asio::io_context io;
  std::unique_ptr<Monitor> monitor;

  explicit MonitorRig(const std::vector<FakeProcess>& processes) {
    testing::write_proc_tree(dir.path() / "proc", processes);
    games = std::make_shared<GameRegistry>(GameRegistryOptions{.proc_root = dir.path() / "proc"});
    // Only the exact argv ss -u -a -p -n gets output; any other command is reported as impossible
    // to start.
    runner = std::make_shared<ScriptedRunner>([this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      if (argv == std::vector<std::string>{"ss", "-u", "-a", "-p", "-n"}) return ss_output;
      return std::nullopt;
    });
    monitor = std::make_unique<Monitor>(MonitorContext{
        .running = running,
        .detection_enabled = detection,
        .games = games,
        .metrics = metrics,
        .send = unix_requester(socket_path),
        .runner = runner,
        .blocking = {},
        .proc_root = dir.path() / "proc",  // without net/udp unless a test writes one: ss answers
        .now = [this] { return now; },
        .sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
          // Records each sleep and advances the clock by it, so STATUS polling costs no real time.
          sleeps.push_back(d);
          now += d;
          co_return;
        },
    });
  }

  // Spawns one pass, restarting the io_context after the previous run stopped, and returns the
  // pass's own result, which is false once running is cleared.
  bool pass() {
    auto result = asio::co_spawn(io, monitor->pass(), asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }
  // A whole iteration as the loop runs it: the pass and its 500 ms sleep.
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      pass();
      now += 500ms;
    }
  }
};

// The clearing sequence: routes, then ports, then pids, the reverse of the sync order in a raise.
std::vector<std::string> clear_requests() {
  return {R"({"cmd":"SYNC_ROUTES","ips":[]})", R"({"cmd":"SYNC_GAME_PORTS","ports":[]})",
          R"({"cmd":"SYNC_GAME_PIDS","pids":[]})"};
}

// The only process is cs2 under pid 1, found by its comm name.
const std::vector<FakeProcess> kCs2 = {{.pid = 5001, .comm = "cs2\n", .ppid = 1}};

TEST(MonitorLoop, RaisesAndSyncsWhenAGameAppears) {
  MonitorRig rig(kCs2);
  // Only pid=5001 counts, so the port-53 socket of pid 50011 is ignored; the loopback peer is no
  // server, yet its local port 40000 is kept; and 27005 appears twice but is sent once. That gives
  // ports 27005, 27006 and 40000 and a single route.
  rig.ss_output += "UNCONN 0 0 0.0.0.0:27005 0.0.0.0:* users:((\"cs2\",pid=5001,fd=40))\n"
                   "ESTAB 0 0 198.18.0.2:27005 198.18.3.4:27015 users:((\"cs2\",pid=5001,fd=41))\n"
                   "ESTAB 0 0 127.0.0.1:40000 127.0.0.1:40001 users:((\"cs2\",pid=5001,fd=42))\n"
                   "ESTAB 0 0 198.18.0.2:5000 198.18.9.9:53 users:((\"other\",pid=50011,fd=3))\n"
                   "UNCONN 0 0 [::]:27006 [::]:* users:((\"cs2\",pid=5001,fd=43))\n";
  int status_polls = 0;
  // STATUS gets multipath_stats only from the third poll on, so the raise polls three times with
  // two 250 ms sleeps between them.
  DaemonStandIn daemon(rig.socket_path, [&](const nlohmann::json& request) {
    auto reply = DaemonStandIn::ok();
    if (request["cmd"] == "STATUS" && ++status_polls >= 3) reply["multipath_stats"] = nlohmann::json::object();
    return reply;
  });
  kestrune::testing::LogCapture logs;

  EXPECT_TRUE(rig.pass());
  // A raise sends SET_OPTIMIZATION, polls STATUS until it reports multipath_stats, then syncs
  // pids, ports and routes in that order.
  EXPECT_EQ(daemon.take_requests(), (std::vector<std::string>{
                                        R"({"cmd":"SET_OPTIMIZATION","enabled":true})",
                                        R"({"cmd":"STATUS"})",
                                        R"({"cmd":"STATUS"})",
                                        R"({"cmd":"STATUS"})",
                                        R"({"cmd":"SYNC_GAME_PIDS","pids":[5001]})",
                                        R"({"cmd":"SYNC_GAME_PORTS","ports":[27005,27006,40000]})",
                                        R"({"cmd":"SYNC_ROUTES","ips":["198.18.3.4"]})",
                                    }));
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
  // raised reports the tunnel up; the measurement records the server the game talks to.
  EXPECT_TRUE(rig.monitor->raised());
  EXPECT_NE(logs.text().find("INFO kestrune_desktop::monitor: Game detected: raising the tunnel"), std::string::npos);
  auto measured = rig.games->measurement("cs2");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->server_ip, "198.18.3.4");

  // Nothing new: only the process ids; the ports wait for the 90 s resync once a server is known.
  rig.passes(1);
  EXPECT_EQ(daemon.take_requests(), (std::vector<std::string>{R"({"cmd":"SYNC_GAME_PIDS","pids":[5001]})"}));
  // Moving past the 90 s mark resends the unchanged ports; routes stay quiet because the server is
  // still known.
  rig.now += 90s;
  rig.passes(1);
  EXPECT_EQ(daemon.take_requests(), (std::vector<std::string>{R"({"cmd":"SYNC_GAME_PIDS","pids":[5001]})",
                                                              R"({"cmd":"SYNC_GAME_PORTS","ports":[27005,27006,40000]})"}));

  // A new port is sent at once; a server not seen for 300 s is dropped.
  rig.ss_output = std::string(kSsHeader) + "UNCONN 0 0 0.0.0.0:27007 0.0.0.0:* users:((\"cs2\",pid=5001,fd=44))\n";
  // 27007 differs from the last port set sent, so it goes out in this pass, while the known server
  // keeps its route.
  rig.passes(1);
  EXPECT_EQ(daemon.take_requests(), (std::vector<std::string>{R"({"cmd":"SYNC_GAME_PIDS","pids":[5001]})",
                                                              R"({"cmd":"SYNC_GAME_PORTS","ports":[27007]})"}));
  // After 300 s the server expires, which empties the routes, and the 90 s port resync falls due
  // again.
  rig.now += 300s;
  rig.passes(1);
  EXPECT_EQ(daemon.take_requests(), (std::vector<std::string>{R"({"cmd":"SYNC_GAME_PIDS","pids":[5001]})",
                                                              R"({"cmd":"SYNC_GAME_PORTS","ports":[27007]})",
                                                              R"({"cmd":"SYNC_ROUTES","ips":[]})"}));
}

TEST(MonitorLoop, StatusPollsGiveUpAfterForty) {
  MonitorRig rig(kCs2);
  // nullptr means every reply is the plain ok, which never carries multipath_stats.
  DaemonStandIn daemon(rig.socket_path, nullptr);  // never reports a working tunnel
  rig.pass();
  auto requests = daemon.requests();
  // 40 polls with a sleep between each pair make 39 sleeps; giving up still leaves the tunnel
  // marked raised.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), R"({"cmd":"STATUS"})"), 40);
  EXPECT_EQ(rig.sleeps.size(), 39u);
  EXPECT_TRUE(rig.monitor->raised());
}

TEST(MonitorLoop, LowersAfterFifteenEmptyPassesWhenToggledOff) {
  MonitorRig rig(kCs2);
  DaemonStandIn daemon(rig.socket_path, [](const nlohmann::json&) {
    auto reply = DaemonStandIn::ok();
    reply["multipath_stats"] = nlohmann::json::object();
    return reply;
  });
  rig.passes(1);
  ASSERT_TRUE(rig.monitor->raised());
  daemon.take_requests();

  kestrune::testing::LogCapture logs;
  // Toggling cs2 off leaves no game; the 14 empty passes that follow send nothing and keep the
  // tunnel up, and the 15th sends the clearing.
  rig.games->toggle("cs2");
  rig.passes(14);
  EXPECT_TRUE(daemon.take_requests().empty());
  EXPECT_TRUE(rig.monitor->raised());
  rig.passes(1);
  EXPECT_EQ(daemon.take_requests(), clear_requests());
  EXPECT_FALSE(rig.monitor->raised());
  EXPECT_NE(logs.text().find("INFO kestrune_desktop::monitor: No game running for a while: lowering the tunnel"),
            std::string::npos);
  // Once lowered, further empty passes send nothing.
  rig.passes(20);
  EXPECT_TRUE(daemon.take_requests().empty());

  // Switched back on, the game raises the tunnel again at once.
  rig.games->toggle("cs2");
  // The raise starts over with SET_OPTIMIZATION in the very next pass.
  rig.passes(1);
  auto requests = daemon.take_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
}

TEST(MonitorLoop, DetectionSwitchedOffClearsAtTheNextPass) {
  MonitorRig rig(kCs2);
  rig.ss_output += "ESTAB 0 0 198.18.0.2:27005 198.18.3.4:27015 users:((\"cs2\",pid=5001,fd=41))\n";
  // Held in a unique_ptr so the test can take the daemon away and bring a new one up at the same
  // path.
  auto daemon = std::make_unique<DaemonStandIn>(rig.socket_path, [](const nlohmann::json&) {
    auto reply = DaemonStandIn::ok();
    reply["multipath_stats"] = nlohmann::json::object();
    return reply;
  });
  rig.passes(1);
  daemon->take_requests();

  // Switching detection off clears in the next pass even though the game still runs.
  rig.detection->store(false);
  rig.passes(1);
  EXPECT_EQ(daemon->take_requests(), clear_requests());
  EXPECT_FALSE(rig.monitor->raised());
  rig.passes(3);
  EXPECT_TRUE(daemon->take_requests().empty());

  // Back on: the routes the clearing removed are sent again.
  rig.detection->store(true);
  rig.passes(1);
  auto again = daemon->take_requests();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back(), R"({"cmd":"SYNC_ROUTES","ips":["198.18.3.4"]})");
  rig.detection->store(false);
  rig.passes(1);
  daemon->take_requests();

  // A clearing the daemon never received is repeated until it goes through.
  rig.detection->store(true);
  rig.passes(1);
  daemon.reset();
  rig.detection->store(false);
  rig.passes(2);
  daemon = std::make_unique<DaemonStandIn>(rig.socket_path, nullptr);
  // The first pass after the daemon returns repeats the clearing; the next pass finds nothing
  // pending.
  rig.passes(1);
  EXPECT_EQ(daemon->take_requests(), clear_requests());
  rig.passes(1);
  EXPECT_TRUE(daemon->take_requests().empty());
}

TEST(MonitorLoop, UnreachableDaemonIsRetriedEveryPass) {
  MonitorRig rig(kCs2);
  rig.passes(3);  // no socket: SET_OPTIMIZATION fails each time
  EXPECT_FALSE(rig.monitor->raised());
  EXPECT_TRUE(rig.sleeps.empty());  // no STATUS polling after a failed raise

  DaemonStandIn daemon(rig.socket_path, [](const nlohmann::json&) {
    auto reply = DaemonStandIn::ok();
    reply["multipath_stats"] = nlohmann::json::object();
    return reply;
  });
  // With the daemon reachable, the next pass raises from the start.
  rig.passes(1);
  EXPECT_TRUE(rig.monitor->raised());
  EXPECT_EQ(daemon.requests().front(), R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
}

TEST(MonitorLoop, PendingPromptRaisesNothing) {
  // foo runs under steam from a steamapps/common path but is no known game, so no request reaches
  // the daemon across three passes.
  MonitorRig rig({{.pid = 6000, .comm = "steam\n"},
                  {.pid = 6001, .comm = "foo\n", .ppid = 6000, .exe = "/home/a/.steam/steam/steamapps/common/foo"}});
  DaemonStandIn daemon(rig.socket_path, nullptr);
  rig.passes(3);
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_FALSE(rig.monitor->raised());
}

TEST(MonitorLoop, StoppingLowersARaisedTunnel) {
  MonitorRig rig(kCs2);
  DaemonStandIn daemon(rig.socket_path, [](const nlohmann::json&) {
    auto reply = DaemonStandIn::ok();
    reply["multipath_stats"] = nlohmann::json::object();
    return reply;
  });
  rig.passes(1);
  daemon.take_requests();
  // With running cleared, the pass returns false and lowers the raised tunnel with the clearing
  // sequence.
  rig.running->store(false);
  EXPECT_FALSE(rig.pass());
  EXPECT_EQ(daemon.take_requests(), clear_requests());
}

TEST(MonitorLoop, SocketsAndServerAddressesOfSsLines) {
  const std::string ss = std::string(kSsHeader) +
                         "UNCONN 0 0 0.0.0.0:27005 0.0.0.0:* users:((\"cs2\",pid=42,fd=40))\n"
                         "ESTAB 0 0 10.0.0.2:5555 10.0.0.9:27015 users:((\"cs2\",pid=42,fd=41),(\"cs2\",pid=43,fd=41))\n"
                         "ESTAB 0 0 10.0.0.2:6666 10.0.0.9:27015 users:((\"x\",pid=421,fd=1))\n"
                         "UNCONN 0 0 10.0.0.2%eth0:68 0.0.0.0:* users:((\"cs2\",pid=42,fd=7))\n"
                         "garbage pid=42\n";
  // pid=421 does not match 42, the line with two users counts for both 42 and 43, the %eth0 scope
  // is stripped from the local address, and the garbage line lacks the fields a socket needs.
  EXPECT_EQ(sockets_of_pid(ss, 42), (std::vector<GameSocket>{{27005, "0.0.0.0:*"}, {5555, "10.0.0.9:27015"}, {68, "0.0.0.0:*"}}));
  EXPECT_EQ(sockets_of_pid(ss, 43), (std::vector<GameSocket>{{5555, "10.0.0.9:27015"}}));
  EXPECT_TRUE(sockets_of_pid(ss, 4).empty());

  // Only plain dotted IPv4 peers count as servers, LAN addresses included; wildcards, loopback,
  // any IPv6 form, five parts or zero-padded octets give nullopt.
  const std::pair<const char*, std::optional<std::string>> peers[] = {
      {"155.133.1.2:27015", "155.133.1.2"},
      {"192.168.0.10:3000", "192.168.0.10"},  // LAN servers count
      {"0.0.0.0:*", std::nullopt},
      {"127.0.0.53:53", std::nullopt},
      {"*:*", std::nullopt},
      {"[::ffff:1.2.3.4]:9", std::nullopt},
      {"[2001:db8::1]:9", std::nullopt},
      {"1.2.3.4.5:9", std::nullopt},
      {"001.002.003.004:9", std::nullopt},
  };
  for (const auto& [peer, expected] : peers) EXPECT_EQ(server_address_of_peer(peer), expected) << peer;
}


// The same game as in RaisesAndSyncsWhenAGameAppears, told by the kernel's tables instead of ss.
TEST(MonitorLoop, SocketsComeFromTheKernelTablesWhenThereAreAny) {
  // Table rows carry hex addresses and ports: 697D is port 27005, 9C40 is 40000, and 040312C6
  // reads as the server address expected in the route below.
  MonitorRig rig(kCs2);
  const auto proc = rig.dir.path() / "proc";
  std::filesystem::create_directories(proc / "net");
  std::filesystem::create_directories(proc / "5001" / "fd");
  std::ofstream(proc / "net" / "udp")
      << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
         "  1: 00000000:697D 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 101 2 0 0\n"
         "  2: 020012C6:697D 040312C6:6987 01 00000000:00000000 00:00000000 00000000  1000        0 102 2 0 0\n"
         "  3: 0100007F:9C40 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1000        0 103 2 0 0\n"
         "  4: 020012C6:1388 090912C6:0035 01 00000000:00000000 00:00000000 00000000     0        0 104 2 0 0\n";
  std::ofstream(proc / "net" / "udp6")
      << "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
         "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
         "  5: 00000000000000000000000000000000:697E 00000000000000000000000000000000:0000 07 00000000:00000000 "
         "00:00000000 00000000  1000        0 105 2 0 0\n";
  // Sockets are tied to the pid only through fd links of the form socket:[inode]. Inode 104 is
  // linked as a pipe, so row 4 and its port are left out, and 999 and /dev/null match no row.
  for (const auto& [fd, target] : std::vector<std::pair<const char*, const char*>>{
           {"40", "socket:[101]"}, {"41", "socket:[102]"}, {"42", "socket:[103]"}, {"43", "socket:[105]"},
           {"44", "pipe:[104]"}, {"45", "/dev/null"}, {"46", "socket:[999]"}}) {
    std::filesystem::create_symlink(target, proc / "5001" / "fd" / fd);
  }
  // Junk ss output, together with the check on the recorded calls, shows that the tables replaced
  // ss entirely.
  rig.ss_output = "not consulted";
  // Here STATUS carries multipath_stats at once, so only one poll is made.
  DaemonStandIn daemon(rig.socket_path, [](const nlohmann::json& request) {
    auto reply = DaemonStandIn::ok();
    if (request["cmd"] == "STATUS") reply["multipath_stats"] = nlohmann::json::object();
    return reply;
  });

  EXPECT_TRUE(rig.pass());
  EXPECT_EQ(daemon.take_requests(), (std::vector<std::string>{
                                        R"({"cmd":"SET_OPTIMIZATION","enabled":true})",
                                        R"({"cmd":"STATUS"})",
                                        R"({"cmd":"SYNC_GAME_PIDS","pids":[5001]})",
                                        R"({"cmd":"SYNC_GAME_PORTS","ports":[27005,27006,40000]})",
                                        R"({"cmd":"SYNC_ROUTES","ips":["198.18.3.4"]})",
                                    }));
  for (const auto& call : rig.runner->calls()) EXPECT_NE(call.front(), "ss");
}

// Sockets of this very process, as the kernel's tables give them and as ss prints them.
TEST(MonitorLoop, KernelTablesAgreeWithSs) {
  // Opens real sockets in this process so the kernel table and ss see the same set; the IPv6
  // socket is only attempted and its errors are ignored.
  asio::io_context io;
  using udp = asio::ip::udp;
  udp::socket unconnected(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  udp::socket connected(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  connected.connect(udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 27015));
  udp::socket v6(io);
  asio::error_code ec;
  v6.open(udp::v6(), ec);
  if (!ec) v6.bind(udp::endpoint(udp::v6(), 0), ec);

  const auto ss = base::system_command_runner()->run({"ss", "-u", "-a", "-p", "-n"});
  // Skipped where ss is missing or fails.
  if (!ss || ss->exit_status != 0) GTEST_SKIP() << "ss (iproute2) cannot be run here";
  const auto table = UdpSocketTable::read("/proc");
  ASSERT_TRUE(table);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto from_table = table->sockets_of(pid);
  auto from_ss = sockets_of_pid(ss->output, pid);
  // Both sources are sorted by local port before comparing, since their orders can differ.
  const auto by_port = [](const GameSocket& a, const GameSocket& b) { return a.local_port < b.local_port; };
  std::sort(from_table.begin(), from_table.end(), by_port);
  std::sort(from_ss.begin(), from_ss.end(), by_port);
  // At least the two IPv4 sockets must show.
  EXPECT_GE(from_ss.size(), 2u);
  ASSERT_EQ(from_table.size(), from_ss.size());
  for (std::size_t i = 0; i < from_ss.size(); ++i) {
    EXPECT_EQ(from_table[i].local_port, from_ss[i].local_port);
    // The same verdict on whether the peer is a server, and the same address when it is.
    EXPECT_EQ(server_address_of_peer(from_table[i].peer), server_address_of_peer(from_ss[i].peer))
        << from_table[i].peer << " vs " << from_ss[i].peer;
  }
  // The connected socket's peer appears in the table output in the same address:port form ss
  // prints.
  EXPECT_NE(std::find(from_table.begin(), from_table.end(),
                      GameSocket{connected.local_endpoint().port(), "127.0.0.2:27015"}),
            from_table.end());
  // ipv4_of_table_text takes exactly eight hex digits in the kernel's byte order; seven digits or
  // a non-hex character give nullopt.
  EXPECT_EQ(ipv4_of_table_text("020012C6"), "198.18.0.2");
  EXPECT_EQ(ipv4_of_table_text("02012C6"), std::nullopt);
  EXPECT_EQ(ipv4_of_table_text("0200x2C6"), std::nullopt);
  // A root without the net tables yields no table.
  EXPECT_FALSE(UdpSocketTable::read("/nonexistent/kestrune"));
}

}  // namespace
}  // namespace kestrune::desktop
