// The tunnel at game pace, against the direct path, in one run on the namespace topology of the
// tunnel scenarios (needs root; prints why and exits 0 when it cannot run):
//   pace [SECONDS] [MODE] [CASE]
//                          ping-pong at 64, 128 and 200 Hz with 1 and 4 datagrams per tick and a
//                          burst of 50 once a second, direct then tunnel, SECONDS per case (20);
//                          round trip p50/p99/p99.9/worst beside the game thread's own wake-up
//                          lateness, and the thread wake-ups per round trip of every program
//   failover [KILLS]       kills the egress relay, then the other one, in turns; the longest gap
//                          the game sees after each kill (20 kills)
//   loss [RUNS] [SECONDS]  adaptive mode with 10 % loss on route A; game-visible loss per run
// The game sleeps to each tick's deadline (clock_nanosleep), as games do; nothing spins.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "tests/system/tunnel_world.h"
#include "tests/support/exit_cleanup.h"

using namespace kestrune::testing::tunnel;
using kestrune::testing::ChildProcess;

namespace {

constexpr const char* kDirectServer = "198.18.6.2:27015";
constexpr int kPathWakeups = 4;

// Voluntary plus involuntary context switches of every thread of a process: each voluntary
// one is a sleep that some later event has to end with a wake-up.
struct Switches {
  long long voluntary = 0;
  long long involuntary = 0;
  std::map<std::string, long long> by_thread;  // "tid name" -> voluntary
};

Switches switches_of(pid_t pid) {
  Switches s;
  if (pid <= 0) return s;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return s;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    std::string line, name;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(6);
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        s.voluntary += std::stoll(line.substr(24));
        s.by_thread[std::string(e->d_name) + " " + name] = std::stoll(line.substr(24));
      }
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary += std::stoll(line.substr(27));
    }
  }
  ::closedir(d);
  return s;
}

// CPU time (user + system) of a process in microseconds.
long long cpu_us(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return (utime + stime) * 1'000'000 / ::sysconf(_SC_CLK_TCK);
}

struct Programs {
  std::vector<std::pair<std::string, pid_t>> list;
  static Programs of(const World& w) {
    return {{{"tunnel", w.tunnel_pid()}, {"relay A", w.relay_pid(0)}, {"relay B", w.relay_pid(1)},
             {"echo", w.echo_pid()}}};
  }
  std::vector<Switches> snapshot() const {
    std::vector<Switches> out;
    for (const auto& [name, pid] : list) out.push_back(switches_of(pid));
    return out;
  }
  std::vector<long long> cpu() const {
    std::vector<long long> out;
    for (const auto& [name, pid] : list) out.push_back(cpu_us(pid));
    return out;
  }
};

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Samples {
  std::vector<double> rtt, wake;
};

Samples read_samples(const std::string& path) {
  Samples s;
  std::ifstream f(path);
  char kind = 0;
  double v = 0;
  while (f >> kind >> v) (kind == 'r' ? s.rtt : s.wake).push_back(v);
  return s;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// What the tunnel's round trip would be if every extra wake-up on its path were as late as the
// game's own tick wake-ups in the same case: a direct round trip, plus the tunnel's typical
// added cost, plus `extra` draws of wake-up lateness beyond its median.
std::vector<double> predicted_tunnel(const Samples& direct, const Samples& tunnel, int extra) {
  std::vector<double> excess;
  const double median = pct(tunnel.wake, 0.5);
  for (const double w : tunnel.wake) excess.push_back(std::max(0.0, w - median));
  std::vector<double> out;
  if (direct.rtt.empty() || excess.empty()) return out;
  const double offset = pct(tunnel.rtt, 0.5) - pct(direct.rtt, 0.5);
  std::mt19937_64 rng(14);
  std::uniform_int_distribution<std::size_t> pick_rtt(0, direct.rtt.size() - 1), pick_wake(0, excess.size() - 1);
  for (int i = 0; i < 200'000; ++i) {
    double v = direct.rtt[pick_rtt(rng)] + offset;
    for (int k = 0; k < extra; ++k) v += excess[pick_wake(rng)];
    out.push_back(v);
  }
  return out;
}

struct CaseResult {
  std::map<std::string, double> r;
  std::vector<double> per_round_trip;  // wake-ups per round trip of each program
  std::vector<double> cpu_per_s;       // CPU of each program, percent of one core
  std::vector<std::map<std::string, double>> by_thread;  // wake-ups per round trip, idle time included
  Samples samples;
};

class PaceBench {
 public:
  PaceBench(World& w, fs::path dir) : w_(w), dir_(std::move(dir)), programs_(Programs::of(w)) {}

  // Switches per second of every program while no game plays: heartbeats, timers, sweeps.
  void measure_idle(std::chrono::seconds span) {
    const auto before = programs_.snapshot();
    std::this_thread::sleep_for(span);
    const auto after = programs_.snapshot();
    idle_per_s_.clear();
    for (std::size_t i = 0; i < before.size(); ++i) {
      idle_per_s_.push_back(static_cast<double>(after[i].voluntary - before[i].voluntary) /
                            static_cast<double>(span.count()));
    }
  }

  CaseResult run(const std::vector<std::string>& args, const std::string& name) {
    const auto path = (dir_ / (name + ".samples")).string();
    std::vector<std::string> argv = {KESTRUNE_UDP_GAME_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    const auto before = programs_.snapshot();
    const auto cpu_before = programs_.cpu();
    const auto t0 = std::chrono::steady_clock::now();
    auto game = ChildProcess::start({.argv = argv, .netns = w_.player()});
    game->wait_exit(600s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto after = programs_.snapshot();
    const auto cpu_after = programs_.cpu();
    CaseResult out;
    out.r = parse_result(game->output());
    if (out.r.empty()) std::printf("  game failed: %s\n", game->output().c_str());
    const double trips = std::max(1.0, out.r["sent"] - out.r["lost"]);
    for (std::size_t i = 0; i < before.size(); ++i) {
      const double idle = i < idle_per_s_.size() ? idle_per_s_[i] * secs : 0.0;
      out.per_round_trip.push_back((static_cast<double>(after[i].voluntary - before[i].voluntary) - idle) / trips);
      out.cpu_per_s.push_back(100.0 * static_cast<double>(cpu_after[i] - cpu_before[i]) / 1e6 / secs);
      std::map<std::string, double> threads;
      for (const auto& [tid, n] : after[i].by_thread) {
        const auto it = before[i].by_thread.find(tid);
        threads[tid] = static_cast<double>(n - (it == before[i].by_thread.end() ? 0 : it->second)) / trips;
      }
      out.by_thread.push_back(std::move(threads));
    }
    out.r["game_wakeups_per_trip"] = out.r["game_vcsw"] / trips;
    out.samples = read_samples(path);
    return out;
  }

 private:
  World& w_;
  fs::path dir_;
  Programs programs_;
  std::vector<double> idle_per_s_;
};

void print_row(const char* path, const CaseResult& c) {
  const auto& r = c.r;
  std::printf("  %-7s rtt p50 %6.0f p99 %6.0f p99.9 %6.0f worst %6.0f us | wake p50 %4.0f p99 %5.0f p99.9 %5.0f worst %5.0f us"
              " | lost %.0f/%.0f overruns %.0f\n",
              path, r.at("p50_us"), r.at("p99_us"), r.at("p999_us"), r.at("max_us"), r.at("wake_p50_us"),
              r.at("wake_p99_us"), r.at("wake_p999_us"), r.at("wake_max_us"), r.at("lost"), r.at("sent"),
              r.at("overruns"));
}

int pace(World& w, int seconds, const std::string& mode, const std::string& only, const fs::path& dir) {
  std::printf("game pace, %d s per case and path, tunnel mode %s, load average before: %s\n", seconds, mode.c_str(),
              load_average().c_str());
  PaceBench bench(w, dir);
  bench.measure_idle(3s);
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the target
    int ticks_per_s;
  };
  std::vector<Case> cases;
  for (int per_tick : {1, 4}) {
    for (int hz : {64, 128, 200}) {
      cases.push_back({std::to_string(hz) + " Hz x" + std::to_string(per_tick),
                       {"tick", "", std::to_string(hz), std::to_string(hz * seconds), std::to_string(per_tick)},
                       hz});
    }
  }
  cases.push_back({"burst 50/s", {"burst", "", std::to_string(seconds), "50"}, 1});

  const char* names[] = {"tunnel", "relay A", "relay B", "echo"};
  int index = 0;
  for (auto& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    auto args = c.args;
    args[1] = kDirectServer;
    const auto direct = bench.run(args, "direct" + std::to_string(index));
    args[1] = kGameServer;
    const auto tunnel = bench.run(args, "tunnel" + std::to_string(index));
    ++index;
    if (direct.r.empty() || tunnel.r.empty()) continue;
    std::printf("%s (load average %s)\n", c.name.c_str(), load_average().c_str());
    print_row("direct", direct);
    print_row("tunnel", tunnel);
    std::printf("  added   p50 %6.0f p99 %6.0f p99.9 %6.0f worst %6.0f us\n",
                tunnel.r.at("p50_us") - direct.r.at("p50_us"), tunnel.r.at("p99_us") - direct.r.at("p99_us"),
                tunnel.r.at("p999_us") - direct.r.at("p999_us"), tunnel.r.at("max_us") - direct.r.at("max_us"));
    std::printf("  wake-ups per round trip: direct game %.2f echo %.2f | tunnel game %.2f", direct.r.at("game_wakeups_per_trip"),
                direct.per_round_trip[3], tunnel.r.at("game_wakeups_per_trip"));
    double tunnel_total = tunnel.r.at("game_wakeups_per_trip");
    for (std::size_t i = 0; i < tunnel.per_round_trip.size(); ++i) {
      std::printf(" %s %.2f", names[i], tunnel.per_round_trip[i]);
      tunnel_total += tunnel.per_round_trip[i];
    }
    const double direct_total = direct.r.at("game_wakeups_per_trip") + direct.per_round_trip[3];
    std::printf(" (total %.2f vs %.2f)\n", tunnel_total, direct_total);
    std::printf("  by thread (idle included):");
    for (std::size_t i = 0; i < 3; ++i) {
      std::printf(" %s [", names[i]);
      for (const auto& [tid, n] : tunnel.by_thread[i]) std::printf(" %s %.2f", tid.c_str(), n);
      std::printf(" ]");
    }
    std::printf("\n");
    std::printf("  CPU %% of a core during the tunnel run:");
    for (std::size_t i = 0; i < tunnel.cpu_per_s.size(); ++i) std::printf(" %s %.1f", names[i], tunnel.cpu_per_s[i]);
    std::printf("\n");
    // Only the ping-pong cases have one round trip per wake-up chain. Four wake-ups more than
    // the direct path is what any tunnel of this shape needs without spinning: the device's
    // reader, the relay on the way out, the relay on the way back, the client's receiver.
    if (c.name.find("x1") != std::string::npos) {
      const auto predicted = predicted_tunnel(direct.samples, tunnel.samples, kPathWakeups);
      std::printf("  if each of the %d necessary extra wake-ups were as late as the game's own: p99 %6.0f p99.9 %6.0f us"
                  " (measured %6.0f %6.0f)\n",
                  kPathWakeups, pct(predicted, 0.99), pct(predicted, 0.999), tunnel.r.at("p99_us"),
                  tunnel.r.at("p999_us"));
    }
  }
  return 0;
}

// The game plays at 128 Hz; a relay dies two seconds in; the longest silence the game sees.
int failover(World& w, int kills) {
  std::vector<double> gaps_egress, gaps_other;
  // The kill lands anywhere within the monitor's 200 ms tick, not at one fixed phase of it.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> phase_ms(0, 199);
  for (int k = 0; k < kills; ++k) {
    const bool kill_egress = k % 2 == 0;
    if (k > 0) w.start_tunnel("adaptive");
    std::this_thread::sleep_for(1500ms);
    const int egress = w.egress();
    const int victim = kill_egress ? egress : 1 - egress;
    auto game = w.start_game(kGameServer, 128 * 7, 128);
    std::this_thread::sleep_for(2s + std::chrono::milliseconds(phase_ms(rng)));
    w.kill_relay(victim);
    game->wait_exit(30s);
    const auto r = parse_result(game->output());
    const double gap = r.count("longest_gap_ms") ? r.at("longest_gap_ms") : -1;
    std::printf("  kill %2d: %-6s relay %c, longest gap %7.1f ms, lost %3.0f of %3.0f (load %s)\n", k + 1,
                kill_egress ? "egress" : "other", victim == 0 ? 'A' : 'B', gap, r.count("lost") ? r.at("lost") : -1,
                r.count("sent") ? r.at("sent") : -1, load_average().c_str());
    (kill_egress ? gaps_egress : gaps_other).push_back(gap);
    const auto log = w.stop_tunnel();
    // What the tunnel decided around a long gap, with its time stamps.
    if (gap > 950) {
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("DOWN") != std::string::npos || line.find("ailover") != std::string::npos ||
            line.find("andshake") != std::string::npos || line.find("Egress relay") != std::string::npos ||
            line.find("Relay s") != std::string::npos) {
          std::printf("      %s\n", line.c_str());
        }
      }
    }
    w.start_relay(victim);
  }
  for (auto* gaps : {&gaps_egress, &gaps_other}) {
    if (gaps->empty()) continue;
    std::printf("%s relay killed %zu times: median gap %.1f ms, worst %.1f ms (target <= 1000)\n",
                gaps == &gaps_egress ? "egress" : "other", gaps->size(), pct(*gaps, 0.5),
                *std::max_element(gaps->begin(), gaps->end()));
  }
  return 0;
}

// Microseconds since 1970 of a log line's "2026-12-13T08:59:01.123456Z" stamp; 0 if none.
long long log_time_us(const std::string& line) {
  std::tm tm{};
  int micro = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &micro) != 7) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(::timegm(&tm)) * 1'000'000 + micro;
}

// Each lost datagram beside the last route statistics the tunnel logged before it was sent:
// what the policy had decided (primary, duplicating, parity) and what it had measured.
void print_time_line(const std::string& game_output, const std::string& tunnel_log, double start_wall_us, int rate) {
  std::vector<std::pair<long long, std::string>> stats;
  std::istringstream lines(tunnel_log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("Route statistics: ");
    if (at == std::string::npos) continue;
    if (const auto t = log_time_us(line)) stats.emplace_back(t, line.substr(at + 18));
  }
  std::printf("    time line (ms from the game's start; the tunnel's latest statistics line, every 200 ms):\n");
  const auto lost_at = game_output.find("LOST ");
  if (lost_at == std::string::npos) return;
  std::istringstream lost(game_output.substr(lost_at + 5, game_output.find('\n', lost_at) - lost_at - 5));
  for (long long seq; lost >> seq;) {
    const double sent_ms = 1000.0 * static_cast<double>(seq) / rate;
    const auto sent_us = static_cast<long long>(start_wall_us + sent_ms * 1000.0);
    std::string decided = "(no statistics yet)";
    long long age = 0;
    for (const auto& [t, text] : stats) {
      if (t > sent_us) break;
      decided = text;
      age = (sent_us - t) / 1000;
    }
    std::printf("    lost seq %5lld sent at %8.1f ms | %lld ms earlier: %s\n", seq, sent_ms, age, decided.c_str());
  }
}

int loss(World& w, int runs, int seconds) {
  w.lose_on_route(0, "0.1");
  bool shown = false;
  double total_lost = 0, total_sent = 0;
  for (int i = 0; i < runs; ++i) {
    if (i > 0) w.start_tunnel("adaptive");
    std::this_thread::sleep_for(1s);
    auto game = w.start_game(kGameServer, 128 * seconds, 128);
    game->wait_exit(std::chrono::seconds(seconds + 30));
    auto r = parse_result(game->output());
    const auto log = w.stop_tunnel();
    total_lost += r.count("lost") ? r.at("lost") : 0;
    total_sent += r.count("sent") ? r.at("sent") : 0;
    std::printf("  run %2d: lost %3.0f of %4.0f (%.3f %%), duplicates %.0f (load %s)\n", i + 1, r["lost"], r["sent"],
                r["loss_pct"], r["duplicates"], load_average().c_str());
    if (!shown && r["loss_pct"] > 0.1) {
      shown = true;
      print_time_line(game->output(), log, r["start_wall_us"], 128);
    }
  }
  std::printf("adaptive, 10 %% loss on route A, %d runs of %d s: game-visible loss %.3f %% (target <= 0.1 %%)\n", runs,
              seconds, total_sent > 0 ? 100.0 * total_lost / total_sent : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::testing::clean_up_on_signals();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const auto reason = kestrune::testing::netns_unavailable_reason()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("skipped: no usable /dev/net/tun\n");
    return 0;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string what = args.empty() ? "pace" : args[0];
  const auto arg = [&](std::size_t i, int fallback) { return args.size() > i ? std::stoi(args[i]) : fallback; };
  char tmpl[] = "/tmp/ks-game-pace-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;

  World w("gpace");
  w.relay_log_level = "info";
  if (what == "loss") w.stats_ms = "200";
  const std::string mode = what == "pace" && args.size() > 2 ? args[2] : "adaptive";
  w.bring_up(mode);
  std::this_thread::sleep_for(4s);  // past the first seconds of duplication
  int rc = 2;
  if (what == "pace") rc = pace(w, arg(1, 20), mode, args.size() > 3 ? args[3] : "", dir);
  if (what == "failover") rc = failover(w, arg(1, 20));
  if (what == "loss") rc = loss(w, arg(1, 20), arg(2, 15));
  if (rc == 2) std::fprintf(stderr, "usage: kestrune-bench-game-pace [pace [SECONDS] [MODE] [CASE] | failover [KILLS] | loss [RUNS] [SECONDS]]\n");
  fs::remove_all(dir);
  return rc;
}
