/*
 * Starts the whole desktop through run_desktop on a private io_context and checks how it ends. The
 * cases are handing off to an instance already listening, refusing a port whose listener belongs
 * to another user, and serving until the window callback returns. DesktopStart points every path
 * the desktop uses (proc tree, catalogue, daemon socket, runtime dir) into a temporary directory.
 * It also replaces command running and spawning with recorders, so what the desktop tried to
 * launch can be compared afterwards. Log output is captured, and exact lines are checked in order.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/app.h"
#include "tests/support/log_capture.h"

namespace kestrune::desktop {
namespace {

// Commands that are never really run: the desktop under test must not start systemctl,
// pkexec, xdg-open, ping or anything else on this machine.
class RecordingRunner : public base::CommandRunner {
 public:
  // Records the argv under the mutex, because the desktop may call run from more than one
  // io_context thread. It then reports failure, so no caller receives output.
  tl::expected<base::CommandResult, std::string> run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex);
    ran.push_back(argv);
    return tl::unexpected(std::string("not run in tests"));
  }
  // Also taken by the fixture's spawn recorder, so one lock guards both records.
  std::mutex mutex;
  std::vector<std::vector<std::string>> ran;
};

// A free port below the ephemeral range: a port the kernel handed out for binding to port 0 may
// be taken meanwhile as the local port of any connection made on this machine (tests run in
// parallel), and the desktop then finds it busy.
std::uint16_t free_tcp_port() {
  // The low end of the ephemeral range used when the file cannot be read.
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  // Candidates lie in [10000, ephemeral_low), with a span of at least 1000. With 32768 the choice
  // is among 22768 ports.
  const int low = 10000, span = std::max(ephemeral_low - low, 1000);
  std::random_device random;
  asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<std::uint16_t>(low + static_cast<int>(random() % static_cast<unsigned>(span)));
    // The probe acceptor closes at the end of each iteration. The port is only known to be free at
    // that moment, and the desktop binds it later.
    asio::ip::tcp::acceptor a(io);
    asio::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  // After 100 failed binds the test fails and 0 is returned.
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
}

// Sends a head-only GET and reads until the server closes. A refused connect yields an empty
// string, which the caller's starts_with check then reports.
std::string http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

class DesktopStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/desktopcore-app-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    std::filesystem::create_directories(dir_ / "proc");
    runner_ = std::make_shared<RecordingRunner>();
    // Probing and DNS discovery are off, which the startup log lines checked later confirm.
    options_.config.probing_enabled = false;
    options_.config.dns_discovery = false;
    options_.config.xdg_runtime_dir = dir_.string();
    options_.runner = runner_;
    // spawn only records argv and reports success. It takes the runner's mutex, so one lock guards
    // both lists.
    options_.spawn = [this](const std::vector<std::string>& argv) {
      std::lock_guard lock(runner_->mutex);
      spawned_.push_back(argv);
      return true;
    };
    // The daemon's socket is there: the bootstrap runs nothing.
    options_.system_socket_path = dir_ / "system.sock";
    // An empty regular file is enough for the path to exist.
    std::ofstream(options_.system_socket_path) << "";
    options_.proc_root = dir_ / "proc";
    options_.catalogue_path = dir_ / "games.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::shared_ptr<RecordingRunner> runner_;
  std::vector<std::vector<std::string>> spawned_;
  DesktopOptions options_;
};

TEST_F(DesktopStart, BusyPortHandsOffToTheRunningInstance) {
  asio::io_context io;
  // An acceptor holding the desktop's port makes its bind fail, as if another instance were
  // running.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  options_.listen = {asio::ip::make_address_v4("127.0.0.1"), port};
  testing::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  // io.run returns once run_desktop has finished, and the future then holds its exit code.
  auto result = asio::co_spawn(io, run_desktop(options_), asio::use_future);
  io.run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.get(), EXIT_SUCCESS);
  // The hand-off is a single xdg-open of the running instance's address, made through the spawn
  // hook.
  EXPECT_EQ(spawned_, (std::vector<std::vector<std::string>>{{"xdg-open", "http://127.0.0.1:" + std::to_string(port)}}));
  EXPECT_GE(took, std::chrono::milliseconds(1400)) << "five attempts, each followed by a 300 ms wait";
  EXPECT_NE(logs.text().find("INFO kestrune_desktop: Kestrune já está em execução (porta " + std::to_string(port) +
                             " ocupada). Abrindo janela no ambiente gráfico..."),
            std::string::npos)
      << logs.text();
  // No "listening" line appears, so the desktop never served.
  EXPECT_EQ(logs.text().find("listening"), std::string::npos);
}

TEST_F(DesktopStart, PortHeldByAnotherUsersListenerEndsWithAnError) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  options_.listen = {asio::ip::make_address_v4("127.0.0.1"), port};
  // A 1 ms wait keeps the bind retries short, since only the outcome matters here.
  options_.bind_retry.wait = std::chrono::milliseconds(1);
  // The socket table says the listener belongs to uid 1001 (ours: 1000); its page would be theirs.
  options_.uid = 1000;
  options_.net_proc_root = dir_;
  std::filesystem::create_directories(dir_ / "net");
  // A row in the kernel's format with the held port as its local port, state 0A (listening, as
  // TcpRow notes) and uid 1001.
  std::ofstream(dir_ / "net" / "tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      << "   0: 0100007F:" << fmt::format("{:04X}", port)
      << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 1 1\n";
  testing::LogCapture logs;
  auto result = asio::co_spawn(io, run_desktop(options_), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), EXIT_FAILURE);
  // Since the listener is not the user's own, nothing is spawned.
  EXPECT_TRUE(spawned_.empty()) << "the other user's page was opened";
  EXPECT_NE(logs.text().find("ERROR kestrune_desktop: Port " + std::to_string(port) +
                             " is held by a program of another user (uid 1001): not opening its page"),
            std::string::npos)
      << logs.text();
}

TEST_F(DesktopStart, ServesUntilTheWindowProgramEnds) {
  const auto port = free_tcp_port();
  options_.listen = {asio::ip::make_address_v4("127.0.0.1"), port};
  // Running as root with a sudo user set produces the sudo warning, which is among the log lines
  // checked.
  options_.is_root = true;
  options_.config.sudo_user = "jogador";
  std::promise<void> window_closed;
  auto closed = window_closed.get_future().share();
  std::string window_url;
  // Polls every 10 ms until the test fulfils window_closed, standing in for a window program that
  // stays open. After it returns true, run_desktop is expected to finish with EXIT_SUCCESS.
  options_.window = [&](std::string url) -> asio::awaitable<bool> {
    window_url = url;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (closed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  };
  std::promise<DesktopShared> serving;
  // Receives the shared state once the server is up. The promise lets the test wait for that
  // before it sends requests.
  options_.on_serving = [&](const DesktopShared& s) { serving.set_value(s); };

  testing::LogCapture logs;
  asio::io_context io;
  auto result = asio::co_spawn(io, run_desktop(options_), asio::use_future);
  // Joined however the test ends: a failed assertion must report, not end in std::terminate.
  struct Threads {
    explicit Threads(asio::io_context& context) : io(context) {}
    asio::io_context& io;
    // Two threads run the same io_context. Stopping it in the destructor lets both return even if
    // run_desktop has not finished.
    std::thread a{[this] { io.run(); }}, b{[this] { io.run(); }};
    ~Threads() {
      io.stop();
      a.join();
      b.join();
    }
  };
  // std::optional lets reset join the threads at a chosen point, while an early return still joins
  // them.
  std::optional<Threads> threads(std::in_place, io);
  auto shared_future = serving.get_future();
  ASSERT_EQ(shared_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const DesktopShared shared = shared_future.get();
  EXPECT_TRUE(http_get(port, "/").starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html"));
  EXPECT_TRUE(http_get(port, "/api/status").find("\"tunnel_up\":false") != std::string::npos);
  EXPECT_EQ(shared.socket_path, options_.system_socket_path);
  EXPECT_TRUE(shared.running->load());
  // Letting the window callback return is what ends the desktop.
  window_closed.set_value();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), EXIT_SUCCESS);
  EXPECT_FALSE(shared.running->load());
  // Joined before the log and command checks, so no thread still writes to them.
  threads.reset();

  EXPECT_EQ(window_url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(spawned_.empty());
  const std::string text = logs.text();
  const std::string lines[] = {
      "WARN kestrune_desktop: Kestrune Desktop executado com sudo. Se a janela gráfica não abrir, execute como "
      "usuário 'jogador' sem sudo.",
      "INFO kestrune_desktop: Kestrune Desktop UI listening on http://127.0.0.1:" + std::to_string(port),
      "INFO kestrune_desktop: Automatic VPS RTT probing disabled on startup (set KS_ENABLE_PROBING=1 to enable).",
      "INFO kestrune_desktop: Dynamic DNS-TXT game discovery disabled on startup (set KS_ENABLE_DNS_DISCOVERY=1 to "
      "enable).",
      "INFO kestrune_desktop: Opening interface: http://127.0.0.1:" + std::to_string(port),
  };
  // Each line is searched from where the previous one was found, so their order counts.
  std::size_t at = 0;
  for (const auto& line : lines) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
  }
  // None of the commands tried through the runner may be systemctl or pkexec, because the daemon
  // socket already exists.
  for (const auto& argv : runner_->ran) {
    EXPECT_NE(argv[0], "systemctl");
    EXPECT_NE(argv[0], "pkexec");
  }
}

}  // namespace
}  // namespace kestrune::desktop
