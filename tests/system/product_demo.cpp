// The whole product, live, in network namespaces: relays A and B and an echoing game server on
// the hosted side; kestrune-daemon (root, private /run), kestrune-desktop (the user nobody, its
// window on an Xvfb display) and a game called cs2 on the player's side. The desktop detects the
// game and raises the tunnel; once a second this prints a line of the desktop's /api/status; at
// the end the game's own counts, the tunnel lowered and the rules gone. The page is bridged to
// http://127.0.0.1:4545 on this machine while it runs. Needs root.
// Usage: kestrune_product_demo [seconds]   (Ctrl-C ends it early and cleans up as well)
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/system/product_world.h"

using namespace kestrune::testing;
using namespace kestrune::testing::product;
using namespace std::chrono_literals;

namespace {

// Set only by the SIGINT/SIGTERM handler below and polled by pause_for and the loops in main, so
// Ctrl-C leads the run down its normal path out of the try block instead of killing the process;
// main then returns 130.
std::atomic<bool> interrupted{false};

void on_signal(int) { interrupted = true; }

// Sleeps for `d` unless Ctrl-C comes first.
bool pause_for(std::chrono::milliseconds d) {
  // Checks the flag every 50 ms, so a Ctrl-C is noticed within about that long; a 1 s pause makes
  // about 20 checks, and the result is true only when the whole span passed without an interrupt.
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (interrupted) return false;
    std::this_thread::sleep_for(50ms);
  }
  return !interrupted;
}

bool host_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// Gives "-" for a missing or non-numeric key; otherwise the value with `decimals` places, so
// 12.345 with the default becomes "12.3".
std::string number(const nlohmann::json& j, const char* key, int decimals = 1) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, it->get<double>());
  return buf;
}
// Booleans become "yes"/"no", which status_line relies on when it compares against "yes"; numbers,
// arrays and null fall through to their JSON text, so 3 prints as "3".
std::string text(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "yes" : "no";
  return it->dump();
}

// One line of the desktop's own status object.
std::string status_line(const std::string& body) {
  // Parsing with exceptions off turns an empty or broken body into a discarded value, so one bad
  // answer prints a line instead of throwing into main's catch and ending the demo.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "desktop did not answer /api/status";
  // With the tunnel down only the games and "down" are shown; the per-relay fields are read only
  // when tunnel_up is true.
  std::string line = "games " + text(j, "active_games") + " | tunnel " + (text(j, "tunnel_up") == "yes" ? "up" : "down");
  if (text(j, "tunnel_up") == "yes") {
    line += " | A " + text(j, "route_a") + " rtt " + number(j, "rtt_a_ms") + " ms loss " + number(j, "loss_a_pct") +
            " %" + (text(j, "down_a") == "yes" ? " DOWN" : "");
    line += " | B " + text(j, "route_b") + " rtt " + number(j, "rtt_b_ms") + " ms loss " + number(j, "loss_b_pct") +
            " %" + (text(j, "down_b") == "yes" ? " DOWN" : "");
    line += " | egress " + text(j, "egress") + ", primary " + text(j, "primary") + ", duplicating " +
            text(j, "duplicating") + ", parity " + text(j, "fec");
  }
  return line;
}

// The lines of the rules text that say something (rules, routes), indented.
void print_rules(const std::string& rules) {
  std::istringstream in(rules);
  for (std::string line; std::getline(in, line);) {
    // Skips blank lines, lines starting with ':' or '*' and COMMIT, which carry table and chain
    // headers rather than rules.
    if (line.empty() || line[0] == ':' || line[0] == '*' || line == "COMMIT") continue;
    std::printf("    %s\n", line.c_str());
  }
}

// Prints the desktop's log lines after `printed` that contain one of the needles.
std::size_t echo_desktop(const std::string& log, std::size_t printed) {
  // `printed` is a byte offset into the growing log. Only lines ending in '\n' are consumed, so a
  // half-written last line waits for the next call; for "a\nGame detected x\npart" from 0 it
  // prints the second line and returns 18, the start of "part".
  while (true) {
    const auto end = log.find('\n', printed);
    if (end == std::string::npos) return printed;
    const auto line = log.substr(printed, end - printed);
    for (const char* needle : {"Game detected", "lowering the tunnel", "WARN", "ERROR"}) {
      if (line.find(needle) != std::string::npos) {
        std::printf("  desktop: %s\n", line.c_str());
        break;
      }
    }
    // The break above prints a line at most once even when it matches several needles.
    printed = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A non-numeric argument makes atoi return 0, which the floor of 5 s turns into a 5 s run; with
  // no argument the run lasts 20 s.
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  if (const auto why = unavailable_reason(false)) {
    std::fprintf(stderr, "run: %s\n", why->c_str());
    return 1;
  }
  // A reason here does not end the run: the desktop then starts without Xvfb and serves only its
  // page.
  const auto no_window = unavailable_reason(true);
  // Installed before the world is built and without SA_RESTART, so a Ctrl-C during setup only sets
  // the flag; the first pause_for then throws.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  int rc = 0;
  try {
    // Declared inside the try, so its destructor has already run when "Everything stopped" is
    // printed, whether the run ends normally, by exception or by Ctrl-C.
    ProductWorld w("run");
    std::printf("Hosted side: relay A %s and relay B %s (peered, one key), game server %s (echo).\n", kRelayA.c_str(),
                kRelayB.c_str(), kGameServer.c_str());
    w.start_hosted_side();
    std::printf("Relay public key: %s\n", w.tunnel_world().public_key().c_str());
    w.start_session();
    if (!w.session_has_cgroup2()) std::printf("(no cgroup2 here: the daemon marks the game's traffic by port only)\n");
    w.start_daemon();
    std::printf("Player side: kestrune-daemon as root, private /run, socket /run/kestrune.sock.\n");
    if (no_window) {
      std::printf("No window: %s. kestrune-desktop runs without HOME and serves its page only.\n", no_window->c_str());
    } else {
      w.start_xvfb();
    }
    w.start_desktop(!no_window);
    std::printf("kestrune-desktop as the user nobody%s.\n",
                no_window ? "" : (", its window on the Xvfb display " + w.display()).c_str());
    std::unique_ptr<ChildProcess> bridge;
    if (host_port_free(4545)) {
      // The outer socat listens on the machine's loopback and forks, per connection, a socat
      // inside the player's namespace that connects to the page there; the backslashes keep socat
      // from splitting the inner address at its colons.
      bridge = ChildProcess::start({.argv = {"socat", "TCP-LISTEN:4545,bind=127.0.0.1,reuseaddr,fork",
                                             "EXEC:ip netns exec " + w.player() + " socat STDIO TCP\\:127.0.0.1\\:4545"}});
      std::printf("The page: http://127.0.0.1:4545 (bridged into the player's namespace; open it in a browser).\n");
    } else {
      std::printf("Port 4545 is taken on this machine: the page is not bridged.\n");
    }
    // An interrupt here leaves through the catch with rc 1, but main still returns 130 because the
    // flag is set.
    if (!pause_for(1s)) throw std::runtime_error("interrupted");
    // Kept for the exact string comparison after the daemon stops.
    const auto before = w.rules();
    std::printf("Rules before the game (ip rule, table 100, mangle, nat):\n");
    print_rules(before);

    auto game = w.start_game(200, seconds);
    std::printf("\nGame started: cs2 (pid %d), playing 200 datagrams/s to %s for %d s; it knows nothing of Kestrune.\n",
                game->pid(), kGameServer.c_str(), seconds);
    const auto started = std::chrono::steady_clock::now();
    // Starting at the log's current length echoes only what the desktop writes after the game
    // starts.
    std::size_t printed = w.desktop()->output().size();
    bool shown_steered = false, desktop_reported = false;
    int tick = 0;
    while (game->running() && !interrupted) {
      // The result is ignored because the loop condition checks the flag itself.
      pause_for(1s);
      ++tick;
      printed = echo_desktop(w.desktop()->output(), printed);
      if (!shown_steered && w.steered()) {
        shown_steered = true;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::printf("  Steered within %lld ms of the game's start; the rules now:\n", static_cast<long long>(ms.count()));
        print_rules(w.rules());
        // A server ties a session to the address it began from, so the session that began
        // before the tunnel keeps its direct road; the game's next match goes through the tunnel.
        ProductWorld::new_session(*game, 1);
        std::printf("  The first session keeps its direct road; the game joins its next match now, through the "
                    "tunnel.\n");
      }
      std::printf("[%3d s] %s\n", tick, status_line(w.page("/api/status")).c_str());
      // The flag makes the desktop's exit status and full log print once, while the loop keeps
      // polling the page.
      if (!desktop_reported && !w.desktop()->running()) {
        desktop_reported = true;
        std::printf("kestrune-desktop ended (status %d). Its log:\n%s\n", w.desktop()->wait_exit(1s).value_or(-1),
                    w.desktop()->output().c_str());
      }
    }
    // On an interrupt the game is still running; SIGINT ends its sending early so it still prints
    // a RESULT line to parse below.
    if (game->running()) game->send_signal(SIGINT);
    game->wait_exit(20s);
    const auto out = game->output();
    // at() throws for a missing field, which lands in the catch; p50_us of 1500 prints as 1.50 ms.
    const auto result = fields(out, "RESULT");
    if (result.empty()) {
      std::printf("Game: no result\n%s", out.c_str());
    } else {
      std::printf("\nThe game's own count: sent %.0f, lost %.0f (%.3f %%), round trip p50 %.2f ms, p99 %.2f ms, "
                  "longest gap %.1f ms.\n",
                  result.at("sent"), result.at("lost"), result.at("loss_pct"), result.at("p50_us") / 1000.0,
                  result.at("p99_us") / 1000.0, result.at("longest_gap_ms"));
    }
    const auto sources = w.server_sources();
    std::printf("The game server saw datagrams from:");
    for (const auto& [addr, count] : sources) {
      // Addresses other than the two relay-side ones are counted as the player's own direct
      // traffic.
      const char* who = addr == kRelayAToServer ? "relay A" : addr == kRelayBToServer ? "relay B" : "the player, direct";
      std::printf(" %s (%s) %llu", addr.c_str(), who, static_cast<unsigned long long>(count));
    }
    std::printf("; it refused %llu datagrams of a session that came from a second address.",
                static_cast<unsigned long long>(w.refused()));
    std::printf("\n\nGame stopped. Waiting for the desktop to lower the tunnel...\n");
    const auto ended = std::chrono::steady_clock::now();
    bool lowered = false;
    // Up to 20 checks about a second apart; the tunnel counts as lowered once no "-j MARK" rule
    // remains.
    for (int i = 0; i < 20 && !interrupted && !lowered; ++i) {
      pause_for(1s);
      printed = echo_desktop(w.desktop()->output(), printed);
      lowered = w.rules().find("-j MARK") == std::string::npos;
    }
    if (lowered) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
      // Whole milliseconds shown in seconds: 3400 ms prints as 3.4 s.
      std::printf("Lowered %.1f s after the game ended: nothing is steered. While the tunnel exists, the rules that "
                  "keep each flow on its road stay:\n",
                  ms.count() / 1000.0);
    } else {
      std::printf("The tunnel was not lowered in 20 s. The rules now:\n");
      rc = 1;
    }
    print_rules(w.rules());
    std::printf("[desktop] %s\n", status_line(w.page("/api/status")).c_str());
    // The rules are compared as whole text with the snapshot taken before the game, so any
    // leftover or changed line counts as not restored and sets rc to 1.
    const auto status = w.stop_daemon(SIGTERM);
    const bool restored = w.rules() == before;
    std::printf("kestrune-daemon stopped (exit status %d); tun_ks0 %s; the rules are %s.\n", status.value_or(-1),
                w.tun_present() ? "is still there" : "is gone", restored ? "as before the game" : "NOT as before");
    if (!restored) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run: %s\n", e.what());
    rc = 1;
  }
  std::printf("Everything stopped; namespaces removed.\n");
  // 130 is the shell's code for a SIGINT ending; it is returned for SIGTERM as well, ahead of any
  // failure in rc.
  return interrupted ? 130 : rc;
}
