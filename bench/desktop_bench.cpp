// Desktop scanner benchmark, two figures:
//   - one scan of /proc with 1,000 extra processes running (started here), beside a bare walk
//     of /proc that only reads every comm file (what any pass must read, since an exec or a
//     rename changes it): the ratio is the price of the classification;
//   - the time from a game process's start to SET_OPTIMIZATION reaching a daemon stand-in on a
//     Unix socket, through the real monitor loop with its 500 ms passes.
// Needs no root; every process it starts is killed before it ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "desktop/game_registry.h"
#include "desktop/monitor.h"
#include "tests/support/exit_cleanup.h"

extern char** environ;

using namespace kestrune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The programs alive at any time share one process group, which a signal that ends the
// benchmark kills too (they would otherwise outlive it by up to two minutes).
pid_t children_group = 0;

pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, children_group);  // 0: a new group, led by this child
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) return -1;
  if (children_group == 0) {
    children_group = pid;
    kestrune::testing::track_process_group(pid);
  }
  return pid;
}

// Ends every program alive (each caller holds all of them), which also ends their group.
void kill_all(std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  pids.clear();
  kestrune::testing::untrack_process_group(children_group);
  children_group = 0;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A walk of /proc that reads one file per process (`file`: "comm" or "stat") and, with
// `exe_link`, also reads the exe link: the least any scan must read for a process whose name
// is neither a known game nor a never-game (its parent comes from stat, its location from exe).
std::size_t bare_walk(const char* file = "comm", bool exe_link = false) {
  DIR* dir = ::opendir("/proc");
  std::size_t n = 0;
  char path[300];
  char buf[1024];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/%s", e->d_name, file);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    n += ::read(fd, buf, sizeof buf) > 0;
    ::close(fd);
    if (exe_link) {
      std::snprintf(path, sizeof path, "/proc/%s/exe", e->d_name);
      (void)!::readlink(path, buf, sizeof buf);
    }
  }
  ::closedir(dir);
  return n;
}

void scan_figures() {
  std::vector<pid_t> extra;
  for (int i = 0; i < 1000; ++i) {
    pid_t p = spawn("/bin/sleep", {"120"});
    if (p > 0) extra.push_back(p);
  }
  std::this_thread::sleep_for(300ms);  // every child has exec'd

  // The first pass reads the parent and the exe link of every process with an unknown name;
  // later passes read each comm and the rest only for a few processes.
  desktop::GameRegistry registry({});
  auto first_start = Clock::now();
  (void)registry.scan(0, 0, 0, 0);
  const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first_start).count();
  std::vector<double> scan_ms, walk_ms, floor_ms;
  std::size_t processes = 0;
  for (int round = 0; round < 100; ++round) {
    auto t0 = Clock::now();
    auto records = registry.scan(0, 0, 0, 0);
    auto t1 = Clock::now();
    processes = bare_walk();
    auto t2 = Clock::now();
    bare_walk("stat", true);
    auto t3 = Clock::now();
    scan_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    walk_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    (void)records;
    std::this_thread::sleep_for(20ms);  // the loop scans every 500 ms, not back to back
  }
  kill_all(extra);
  std::printf("scan of /proc with %zu processes (%zu started here), 100 rounds:\n", processes, std::size_t{1000});
  std::printf("  scan      p50 %.2f ms  p99 %.2f ms  max %.2f ms  (target <= 5 ms)\n", percentile(scan_ms, 0.5),
              percentile(scan_ms, 0.99), percentile(scan_ms, 1.0));
  std::printf("  first scan %.2f ms  (nothing remembered yet)\n", first_ms);
  std::printf("  bare walk p50 %.2f ms  (comm reads only)\n", percentile(walk_ms, 0.5));
  std::printf("  bare walk p50 %.2f ms  (stat reads and exe links: what an unknown name needs)\n",
              percentile(floor_ms, 0.5));
  std::printf("  ratio scan/bare walk at p50: %.2f (comm only), %.2f (stat and exe)\n",
              percentile(scan_ms, 0.5) / percentile(walk_ms, 0.5), percentile(scan_ms, 0.5) / percentile(floor_ms, 0.5));
}

// Records when SET_OPTIMIZATION arrives; STATUS says the tunnel works so the loop goes on.
class StandIn {
 public:
  explicit StandIn(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
        if (line.find("SET_OPTIMIZATION") != std::string::npos) {
          std::lock_guard lock(mutex_);
          if (!raised_at_) raised_at_ = Clock::now();
        }
        std::string reply =
            R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":true,"multipath_stats":{}})"
            "\n";
        (void)!::write(fd, reply.data(), reply.size());
        ::close(fd);
      }
    });
  }
  ~StandIn() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  std::optional<Clock::time_point> raised_at() {
    std::lock_guard lock(mutex_);
    return raised_at_;
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::optional<Clock::time_point> raised_at_;
};

desktop::DaemonRequester requester(std::string path) {
  return [path](nlohmann::json request) -> asio::awaitable<tl::expected<nlohmann::json, std::string>> {
    constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), use_tuple);
    if (ec) co_return tl::unexpected(ec.message());
    std::string line = request.dump() + "\n";
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(line), use_tuple);
    asio::streambuf in;
    auto [rec, n] = co_await asio::async_read_until(socket, in, '\n', use_tuple);
    if (wec || rec) co_return tl::unexpected(std::string("No response from daemon"));
    co_return nlohmann::json::parse(std::string(asio::buffers_begin(in.data()),
                                                asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n)));
  };
}

void game_start_figures() {
  auto dir = std::filesystem::temp_directory_path() / ("kestrune-desktop-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto game = dir / "cs2";
  std::filesystem::copy_file("/bin/sleep", game, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(game, std::filesystem::perms::owner_all);

  std::mt19937 rng(7);
  std::vector<double> delays_ms;
  int missed = 0;
  for (int round = 0; round < 20; ++round) {
    StandIn daemon((dir / "kestrune.sock").string());
    auto running = std::make_shared<std::atomic<bool>>(true);
    asio::io_context io;
    auto done = asio::co_spawn(io,
                               desktop::run_monitor({
                                   .running = running,
                                   .detection_enabled = std::make_shared<std::atomic<bool>>(true),
                                   .games = std::make_shared<desktop::GameRegistry>(desktop::GameRegistryOptions{}),
                                   .metrics = std::make_shared<desktop::MetricsStore>(),
                                   .send = requester((dir / "kestrune.sock").string()),
                                   .runner = nullptr,
                                   .blocking = {},
                               }),
                               asio::use_future);
    std::thread loop([&] { io.run(); });

    // The game starts at an arbitrary point of the 500 ms pass cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 600)(rng)));
    auto started = Clock::now();
    std::vector<pid_t> pids{spawn(game.string(), {"30"})};
    std::optional<Clock::time_point> raised;
    while (!(raised = daemon.raised_at()) && Clock::now() - started < 3s) std::this_thread::sleep_for(1ms);
    kill_all(pids);
    running->store(false);
    loop.join();
    done.get();
    if (raised) {
      delays_ms.push_back(std::chrono::duration<double, std::milli>(*raised - started).count());
    } else {
      ++missed;
    }
  }
  std::filesystem::remove_all(dir);
  if (delays_ms.empty()) {
    std::printf("game start to SET_OPTIMIZATION: no round reached the stand-in\n");
    return;
  }
  std::printf("game start to SET_OPTIMIZATION at the daemon stand-in, %zu rounds (%d missed):\n", delays_ms.size(), missed);
  std::printf("  p50 %.0f ms  p99 %.0f ms  max %.0f ms  (target <= 600 ms)\n", percentile(delays_ms, 0.5),
              percentile(delays_ms, 0.99), percentile(delays_ms, 1.0));
}

}  // namespace

int main() {
  kestrune::testing::clean_up_on_signals();
  scan_figures();
  game_start_figures();
  return 0;
}
