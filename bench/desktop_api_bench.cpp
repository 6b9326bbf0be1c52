// Requests to the desktop's HTTP API at page pace, with a daemon stand-in answering on a Unix
// socket: /api/status (scan of /proc, one daemon request, status object) and /api/games (scan of
// /proc), next to the static page as the floor of the same server. Requests go out at a fixed
// rate, one at a time, the way the page polls; the service time of each is measured and the
// requests/s one core could serve is derived from the mean.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "desktop/api.h"
#include "desktop/http_server.h"
#include "desktop/tests/scripted_daemon.h"

using namespace kestrune::desktop;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kStatusReply =
    R"({"status":"ok","is_root":true,"dns_active":true,"optimization_active":true,"multipath_stats":)"
    R"({"route_a":"Kestrune s01","route_b":"Kestrune s02","rtt_a_ms":21.4,"rtt_b_ms":24.9,"rx_count_a":1200,)"
    R"("rx_count_b":1190,"jitter_a_ms":1.2,"jitter_b_ms":2.3,"loss_a_pct":0.0,"loss_b_pct":0.5,"down_a":false,)"
    R"("down_b":false,"egress":"A","direct_rtt_ms":38.0,"primary":"A","duplicating":false,"fec":false}})";

// Opens a fresh loopback TCP connection for each request, sends the request whole and reads until
// the server closes. The time covers everything from before socket() to after close(), so
// connection setup counts toward it. A failed connect or a short write aborts the whole run.
double one_request(std::uint16_t port, const std::string& request, std::size_t& bytes) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
  char buf[65536];
  ssize_t n;
  // Reset on every call, so after a run of calls the caller sees only the size of the last
  // response.
  bytes = 0;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) bytes += static_cast<std::size_t>(n);
  ::close(fd);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Result {
  double p50, p99, p999, worst, mean;
};

// Sends `count` requests at `rate` per second, one at a time. The schedule is absolute, so a slow
// request does not shift the later start times. For example, a rate of 200 gives a tick of 5000
// us.
Result measure(std::uint16_t port, const std::string& target, int rate, int count) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<double> us;
  std::size_t bytes = 0;
  const auto tick = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    // When a request overran its slot, sleep_until returns at once and the next request goes out
    // immediately.
    std::this_thread::sleep_until(next);
    next += tick;
    us.push_back(one_request(port, request, bytes));
  }
  // Only the last response is checked here. With a count of 0 no bytes arrive, so the run aborts
  // before any sample is read.
  if (bytes == 0) std::abort();
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  // The index is floor(q * n), clamped to n - 1. With 2000 samples, p50 is us[1000], p99 is
  // us[1980] and p99.9 is us[1998].
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return {at(0.50), at(0.99), at(0.999), us.back(), sum / us.size()};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number.
  const int rate = argc > 1 ? std::atoi(argv[1]) : 200;      // requests per second
  const int count = argc > 2 ? std::atoi(argv[2]) : 2000;    // per route
  // mkdtemp fills in the XXXXXX in place, so templ then names the directory it created.
  char templ[] = "/tmp/kestrune-bench-desktop-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::filesystem::path dir = templ;

  ApiContext context;
  context.shared.running = std::make_shared<std::atomic<bool>>(true);
  context.shared.detection_enabled = std::make_shared<std::atomic<bool>>(true);
  context.shared.games = std::make_shared<GameRegistry>(GameRegistryOptions{.catalogue_path = std::nullopt});
  context.shared.metrics = std::make_shared<MetricsStore>();
  context.shared.socket_path = dir / "kestrune.sock";
  // A path in the fresh directory that this program never creates.
  context.system_socket_path = dir / "absent.sock";
  kestrune::desktop::testing::ScriptedDaemon daemon(context.shared.socket_path,
                                                   [](const std::string&) { return std::string(kStatusReply); });

  asio::io_context io;
  // Port 0 lets the kernel choose a free port. It is read back on the next line and used both in
  // the context and in every request's Host header.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  context.port = port;
  asio::co_spawn(io,
                 serve_http(std::move(acceptor), context.shared.running,
                            [&context](std::string r) { return respond(context, std::move(r)); }),
                 asio::detached);
  // The server's io_context runs on its own thread, so measure() can block on sockets on the main
  // thread.
  std::thread server([&io] { io.run(); });

  std::size_t processes = 0;
  // Counts the entries of /proc whose names begin with a digit, which are the process directories.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    processes += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) ? 1 : 0;
  }
  std::printf("desktop HTTP API, %d requests/s, %d requests per route, %zu processes in /proc\n", rate, count,
              processes);
  std::printf("%-14s %9s %9s %9s %9s %12s %8s\n", "route", "p50 us", "p99 us", "p99.9 us", "worst us",
              "capacity/s", "x page");
  // The page is measured once and that result is reused for the "/" row. Its mean is the divisor
  // for the "x page" column.
  const Result page = measure(port, "/", rate, count);
  for (const auto* target : {"/", "/api/games", "/api/status"}) {
    const Result r = std::string(target) == "/" ? page : measure(port, target, rate, count);
    // Capacity is 1e6 divided by the mean in microseconds: a mean of 250 us gives 4000 requests/s.
    std::printf("%-14s %9.0f %9.0f %9.0f %9.0f %12.0f %8.2f\n", target, r.p50, r.p99, r.p999, r.worst,
                1e6 / r.mean, r.mean / page.mean);
  }

  // Shutdown order: clear the running flag, stop io so that run() returns, join the thread, then
  // remove the directory.
  context.shared.running->store(false);
  io.stop();
  server.join();
  std::filesystem::remove_all(dir);
  return 0;
}
