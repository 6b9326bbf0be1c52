/*
 * Exercises the CLI status path at three points: ask_daemon against a LineServer on a throwaway
 * Unix socket, render_status formatting of a decoded reply, and read_steered_games over a fake
 * cgroup and proc tree. Each test makes its own TempDir, so sockets and files of one case never
 * meet another's, and everything is removed when the directory object goes out of scope.
 * kStatusLine is the shared reference reply: ask_daemon must hand it back unchanged, and
 * status_reply decodes it as the starting point for the rendering tests.
 */
#include "cli/status.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "cli/daemon_link.h"
#include "cli/tests/line_server.h"
#include "client/tests/run_sync.h"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using client::testing::run_sync;
using testing::LineServer;
using namespace std::chrono_literals;

// A fresh private directory per use: mkdtemp rewrites the six X characters of tmpl in place, and
// the destructor removes the tree with an error_code so cleanup never throws from a destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/ks-cli-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Parent directories come first so a nested path such as proc/100/net/udp can be written in one
// call; binary mode keeps the text byte for byte.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One status reply with both routes filled in: rtt_b_ms is null, route B is down with 100 % loss,
// A is egress and primary, and one routed address is listed. It has no line end, so each case
// appends "\n" or "\r\n" itself.
constexpr std::string_view kStatusLine =
    R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":true,"multipath_stats":{)"
    R"("route_a":"198.18.1.2:443","route_b":"198.18.2.2:4433","rtt_a_ms":12.4,"rtt_b_ms":null,"rx_count_a":7,)"
    R"("rx_count_b":0,"jitter_a_ms":0.8,"jitter_b_ms":0,"loss_a_pct":0.5,"loss_b_pct":100,"down_a":false,)"
    R"("down_b":true,"egress":"A","direct_rtt_ms":21,"primary":"A","duplicating":true,"fec":false},)"
    R"("routed_ips":["198.18.3.2"]})";

// Each case serves one reply; an empty `failure` means the reply must decode, otherwise only its
// kind is checked. A status of "error" with a message maps to PermissionDenied; everything else
// that is not a full status line, including a whole object without its newline, an empty reply, a
// line past control::kMaxReplyLineBytes and 200000 open brackets, maps to Garbage.
TEST(AskDaemon, EveryReplyOfTheDaemonOrAnImpostorHasItsKind) {
  using K = DaemonFailure::Kind;
  struct Case {
    const char* name;
    std::string reply;
    std::optional<K> failure;  // nothing: a status reply
  };
  const Case cases[] = {
      {"status reply", std::string(kStatusLine) + "\n", std::nullopt},
      {"status reply, CRLF", std::string(kStatusLine) + "\r\n", std::nullopt},
      {"refused peer", R"({"status":"error","is_root":true,"dns_active":false,"optimization_active":false,"message":"Permission denied"})" "\n",
       K::PermissionDenied},
      {"not JSON", "HTTP/1.1 400 Bad Request\r\n\r\n", K::Garbage},
      {"JSON of another shape", R"({"status":"ok"})" "\n", K::Garbage},
      {"a number", "5\n", K::Garbage},
      {"wrong member type", R"({"status":"ok","is_root":"yes","dns_active":false,"optimization_active":false})" "\n",
       K::Garbage},
      {"cut before its line end", std::string(kStatusLine).substr(0, 60), K::Garbage},
      {"cut at a whole object without line end", std::string(kStatusLine), K::Garbage},
      {"nothing at all", "", K::Garbage},
      {"a line past the bound", std::string(control::kMaxReplyLineBytes + 10, 'x') + "\n", K::Garbage},
      {"deep nesting", std::string(200000, '[') + "\n", K::Garbage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto socket = dir.path / "kestrune.sock";
    LineServer daemon(socket, c.reply);
    // The second socket path never exists in the directory, so only the LineServer can answer.
    const auto answer = run_sync(ask_daemon({control::IpcRequest::Status{}}, socket, dir.path / "none.sock", 3s));
    if (!c.failure) {
      ASSERT_TRUE(answer) << describe(answer.error());
      // The line comes back without its terminator in both the "\n" and "\r\n" cases, so the
      // carriage return is stripped too.
      EXPECT_EQ(answer->line, kStatusLine);
      EXPECT_EQ(answer->socket, socket);
      ASSERT_TRUE(answer->reply.multipath_stats);
      // A null round trip in the JSON decodes to NaN rather than to zero.
      EXPECT_TRUE(std::isnan(answer->reply.multipath_stats->rtt_b_ms));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, *c.failure) << describe(answer.error());
      // One line for the player, whatever came: no parser's text, no bytes of the reply.
      const auto line = describe(answer.error());
      // Even for a 200000-byte reply the description must stay a single short line: no newline, no
      // "json" text and under 300 characters.
      EXPECT_EQ(line.find('\n'), std::string::npos);
      EXPECT_EQ(line.find("json"), std::string::npos);
      EXPECT_LT(line.size(), 300u);
    }
  }
}

// Four situations in order: no socket file at all, a stale socket file, a server that never
// replies, and only the system socket answering.
TEST(AskDaemon, NoDaemonSilentDaemonAndSystemSocketFirst) {
  TempDir dir;
  const auto user = dir.path / "kestrune.sock";
  const auto system = dir.path / "system.sock";

  auto none = run_sync(ask_daemon({control::IpcRequest::Status{}}, user, system, 1s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, DaemonFailure::Kind::NotRunning);
  // With neither path present the message names the user socket path, not the system one.
  EXPECT_EQ(describe(none.error()), "the daemon is not running: nothing answers at " + user.string());

  {
    // A socket file left behind by a daemon that was killed: nothing listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", user.c_str());
    // Bound but never listening, the file refuses connections like one left by a killed daemon;
    // closing the descriptor leaves the file in place.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
    auto stale = run_sync(ask_daemon({control::IpcRequest::Status{}}, user, system, 1s));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, DaemonFailure::Kind::NotRunning);
    // Removed so the next block can bind the same path; bind fails while the file exists.
    fs::remove(user);
  }
  {
    LineServer silent(user, "", true);
    const auto start = std::chrono::steady_clock::now();
    // The silent server never replies, so only the 300 ms limit can end the wait; the 3 s bound
    // leaves room for scheduling while still catching a wait that ignores the limit.
    auto quiet = run_sync(ask_daemon({control::IpcRequest::Status{}}, user, system, 300ms));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().kind, DaemonFailure::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    fs::remove(user);
  }
  {
    // The root daemon's socket wins over the user's, as the desktop has it.
    LineServer root_daemon(system, std::string(kStatusLine) + "\n");
    auto answer = run_sync(ask_daemon({control::IpcRequest::Status{}}, user, system, 3s));
    ASSERT_TRUE(answer);
    // The answer reports which socket actually replied.
    EXPECT_EQ(answer->socket, system);
  }
}

// Dereferenced unchecked: the constant is a reply that decodes.
control::IpcResponse status_reply() { return *control::decode_response(kStatusLine); }

TEST(RenderStatus, ShowsEveryFactOnItsOwnLine) {
  // Pids {4242, 4250}, ports {27005} and the socket path all appear in the output below.
  const auto screen = render_status(status_reply(), {{4242, 4250}, {27005}}, "/run/kestrune.sock");
  // Labels are padded to 14 columns; a null round trip shows as "–", jitter 0 as "0.0", loss 100
  // as "100.0", and only route A carries the egress and primary tags because both fields are "A".
  const std::string expected_lines[] = {
      "Daemon        reachable at /run/kestrune.sock, running as root\n",
      "DNS redirect  off\n",
      "Optimization  on\n",
      "Route A       198.18.1.2:443         round trip   12.4 ms  jitter    0.8 ms  loss   0.5 %  up  egress  primary\n",
      "Route B       198.18.2.2:4433        round trip         –  jitter    0.0 ms  loss 100.0 %  down\n",
      "Duplicating   yes\n",
      "Parity        off\n",
      "Direct        21.0 ms round trip without the tunnel\n",
      "Game pids     4242, 4250\n",
      "Game ports    27005\n",
      "Game servers  198.18.3.2\n",
  };
  std::string all;
  for (const auto& line : expected_lines) all += line;
  EXPECT_EQ(screen, all);
}

TEST(RenderStatus, TunnelAbsentRolesOnBAndHostileText) {
  auto reply = status_reply();
  reply.multipath_stats->egress = "B";
  reply.multipath_stats->primary = "B";
  reply.multipath_stats->direct_rtt_ms.reset();
  // An infinite round trip renders as "–", the same as a null one.
  reply.multipath_stats->rtt_a_ms = std::numeric_limits<double>::infinity();
  // A terminal escape in text from the socket must not reach the terminal.
  reply.multipath_stats->route_a = "\x1b]0;owned\x07" "1.2.3.4:5";
  auto screen = render_status(reply, {}, "/tmp/kestrune.sock");
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  EXPECT_EQ(screen.find('\x07'), std::string::npos);
  EXPECT_NE(screen.find("?]0;owned?1.2.3.4:5"), std::string::npos) << screen;
  EXPECT_NE(screen.find("loss 100.0 %  down  egress  primary\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("round trip         –"), std::string::npos) << screen;
  // An absent direct_rtt_ms reads "not measured yet", and empty pid and port lists read "none".
  EXPECT_NE(screen.find("Direct        not measured yet\n"), std::string::npos);
  EXPECT_NE(screen.find("Game pids     none\nGame ports    none\n"), std::string::npos);

  // Without multipath_stats no Route line appears; the tunnel reads "starting" while optimization
  // is on and "not running" once it is off.
  reply.multipath_stats.reset();
  screen = render_status(reply, {}, "/tmp/kestrune.sock");
  EXPECT_NE(screen.find("Tunnel        starting\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Route"), std::string::npos);
  reply.optimization_active = false;
  reply.is_root = false;
  // Forty routed addresses show as a cut list ending ", and 24 more".
  reply.routed_ips = std::vector<std::string>(40, "198.18.3.2");
  screen = render_status(reply, {}, "/tmp/kestrune.sock");
  EXPECT_NE(screen.find("Tunnel        not running\n"), std::string::npos);
  EXPECT_NE(screen.find("not root"), std::string::npos);
  EXPECT_NE(screen.find(", and 24 more\n"), std::string::npos) << screen;
}

// cgroup.procs is unordered and holds a non-numeric line: pids come back sorted with that line
// skipped, and 300 is kept though it has no proc directory. A port counts only when its inode
// belongs to a socket link under that pid's fd: 0x6D3D is 27965 (inode 5001, pid 100), 0x1B58 is
// 7000 (5002, pid 200) and the udp6 0x0FA0 is 4000 (5003). Port 53 (inode 9999), /dev/null,
// "socket:[oops]" and the garbage row are ignored, and the ports come back sorted.
TEST(SteeredGames, PidsOfTheCgroupAndThePortsOfTheirUdpSockets) {
  TempDir dir;
  const auto cgroup = dir.path / "cgroup/kestrune-game";
  const auto proc = dir.path / "proc";
  write_file(cgroup / "cgroup.procs", "300\n100\nnot-a-pid\n200\n");
  constexpr std::string_view kUdp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  1: 00000000:6D3D 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 5001 2 0000000000000000 0\n"
      "  2: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 9999 2 0000000000000000 0\n"
      "  3: 00000000:1B58 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 5002 2 0000000000000000 0\n"
      "  4: garbage\n";
  write_file(proc / "100/net/udp", kUdp);
  write_file(proc / "100/net/udp6",
             "  sl  local_address                         remote_address ...\n"
             "  0: 00000000000000000000000000000000:0FA0 00000000000000000000000000000000:0000 07 00000000:00000000 "
             "00:00000000 00000000  1000        0 5003 2 0000000000000000 0\n");
  fs::create_directories(proc / "100/fd");
  fs::create_symlink("socket:[5001]", proc / "100/fd/3");
  fs::create_symlink("socket:[5003]", proc / "100/fd/4");
  fs::create_symlink("/dev/null", proc / "100/fd/0");
  fs::create_symlink("socket:[oops]", proc / "100/fd/5");
  // Port 53 in the same table belongs to a socket of neither process.
  write_file(proc / "200/net/udp", kUdp);
  fs::create_directories(proc / "200/fd");
  fs::create_symlink("socket:[5002]", proc / "200/fd/7");
  // Process 300 ended while it was read: no directory.

  const auto games = read_steered_games(cgroup, proc);
  EXPECT_EQ(games.pids, (std::vector<std::uint32_t>{100, 200, 300}));
  EXPECT_EQ(games.ports, (std::vector<std::uint16_t>{4000, 7000, 27965}));

  // A missing cgroup file gives an empty pid list rather than an error.
  EXPECT_TRUE(read_steered_games(dir.path / "no-cgroup", proc).pids.empty());
}

TEST(SteeredGames, AHugeCgroupIsCutShort) {
  TempDir dir;
  std::string procs;
  for (int pid = 1; pid <= 5000; ++pid) procs += std::to_string(pid) + "\n";
  write_file(dir.path / "cgroup.procs", procs);
  // 5000 pids are cut to kMaxSteeredPids; the proc directory does not exist, so only pid reading
  // is exercised.
  EXPECT_EQ(read_steered_games(dir.path, dir.path / "proc").pids.size(), kMaxSteeredPids);
}

}  // namespace
}  // namespace kestrune::cli
