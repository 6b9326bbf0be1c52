#include "daemon/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/cloexec.h"
#include "base/log.h"
#include "base/task_errors.h"
#include "client/env_text.h"
#include "daemon/control.h"
#include "daemon/dns_redirect.h"
#include "daemon/tunnel_control.h"

namespace kestrune::daemon {
namespace {

using asio::local::stream_protocol;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBufferBytes = 8192;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_daemon::ipc");
  return l;
}

const std::shared_ptr<spdlog::logger>& main_log() {
  static const auto l = base::logger("kestrune_daemon");
  return l;
}

void close_stream(stream_protocol::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> shutdown_task(std::shared_ptr<DaemonState> state, std::shared_ptr<asio::signal_set> signals,
                                    std::filesystem::path path) {
  co_await signals->async_wait(use_tuple);
  signals->clear();
  main_log()->info("Shutting down Kestrune Daemon...");
  co_await disable_dns(state);
  co_await disable_optimization(state);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // Connection tasks and commands in progress are not waited for: the process ends here.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::filesystem::path socket_path(bool is_root, const std::optional<std::string>& xdg_runtime_dir) {
  if (is_root) return "/run/kestrune.sock";
  // A relative or empty value would put the socket wherever the daemon was started.
  if (xdg_runtime_dir && client::is_valid_utf8(*xdg_runtime_dir) && !xdg_runtime_dir->empty() &&
      std::filesystem::path(*xdg_runtime_dir).is_absolute()) {
    return std::filesystem::path(*xdg_runtime_dir) / "kestrune.sock";
  }
  return "/tmp/kestrune.sock";
}

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerCredentials{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
}

bool peer_authorized(const std::optional<PeerCredentials>& peer, uid_t own_euid, const std::filesystem::path& run_user) {
  if (!peer) return false;
  if (peer->uid == 0 || peer->uid == own_euid) return true;
  std::error_code ec;
  return std::filesystem::is_directory(run_user / std::to_string(peer->uid), ec);
}

asio::awaitable<void> serve_connection(std::shared_ptr<DaemonState> state, stream_protocol::socket socket,
                                       bool authorized) {
  if (!authorized) {
    log()->warn("IPC connection refused: peer is not an authorized local user");
    const std::string line = encode_response(flag_reply(*state, "error", "Permission denied")) + "\n";
    co_await asio::async_write(socket, asio::buffer(line), use_tuple);
    close_stream(socket);
    co_return;
  }

  std::array<char, kReadBufferBytes> buffer{};
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` already known to hold no newline
  bool at_eof = false;
  for (;;) {
    std::string line;
    const auto newline = pending.find('\n', scanned);
    if (newline != std::string::npos) {
      line.assign(pending, 0, newline);
      pending.erase(0, newline + 1);
      scanned = 0;
    } else if (at_eof) {
      if (pending.empty()) break;
      line = std::move(pending);
      pending.clear();
    } else {
      scanned = pending.size();
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec == asio::error::eof) {
        at_eof = true;
      } else if (ec) {
        break;
      }
      pending.append(buffer.data(), n);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!client::is_valid_utf8(line)) break;
    const std::string reply = co_await answer_line(state, line);
    co_await asio::async_write(socket, asio::buffer(reply), use_tuple);  // a failed write shows at the next read
  }
  close_stream(socket);
}

tl::expected<stream_protocol::acceptor, std::string> bind_control_socket(const asio::any_io_executor& ex,
                                                                         const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);

  stream_protocol::acceptor acceptor(ex);
  asio::error_code ec;
  stream_protocol::endpoint endpoint;
  try {
    endpoint = stream_protocol::endpoint(path.string());
  } catch (const std::exception& e) {
    return tl::unexpected(fmt::format("cannot listen on {}: {}", path.string(), e.what()));
  }
  if (ec = base::open_cloexec(acceptor, endpoint.protocol()); !ec) {
    if (acceptor.bind(endpoint, ec); !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return tl::unexpected(fmt::format("cannot listen on {}: {}", path.string(), ec.message()));
  ::chmod(path.c_str(), 0666);
  return acceptor;
}

asio::awaitable<void> accept_loop(std::shared_ptr<DaemonState> state, stream_protocol::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  const uid_t own = ::geteuid();
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      log()->warn("IPC accept error: {}", ec.message());
      // Errors such as running out of descriptors persist for a while; without a pause the
      // loop would spin and fill the log.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    base::set_cloexec(socket.native_handle());
    const bool authorized = peer_authorized(peer_credentials(socket.native_handle()), own);
    asio::co_spawn(ex, serve_connection(state, std::move(socket), authorized),
                   base::log_escaped_exception(log(), "IPC connection"));
  }
}

tl::expected<void, std::string> run_daemon(std::shared_ptr<DaemonState> state, const std::filesystem::path& path) {
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  auto acceptor = bind_control_socket(io->get_executor(), path);
  if (!acceptor) return tl::unexpected(acceptor.error());
  main_log()->info("IPC Socket listening on {}", path.string());

  auto signals = std::make_shared<asio::signal_set>(*io);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    asio::error_code ec;
    signals->add(sig, ec);
    if (ec) return tl::unexpected(fmt::format("cannot install the handler for signal {}: {}", sig, ec.message()));
  }
  asio::co_spawn(*io, shutdown_task(state, signals, path), base::log_escaped_exception(main_log(), "shutdown task"));
  asio::co_spawn(*io, accept_loop(state, std::move(*acceptor)), base::log_escaped_exception(main_log(), "accept loop"));

  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
  io->run();
  for (auto& t : workers) t.join();
  return {};
}

}  // namespace kestrune::daemon
