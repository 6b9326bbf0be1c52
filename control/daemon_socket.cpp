#include "control/daemon_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/cloexec.h"
#include "control/socket_path.h"

namespace kestrune::control {
namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

bool trusted_uid(uid_t uid) noexcept { return uid == 0 || uid == ::geteuid(); }
}  // namespace

bool path_exists(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::filesystem::path choose_socket_path(const std::optional<std::string>& xdg_runtime_dir,
                                         const std::filesystem::path& system_path) {
  if (path_exists(system_path)) return system_path;
  const std::filesystem::path user_path = user_socket_path(xdg_runtime_dir);
  // In /tmp anyone can make the file first, to pose as the daemon or to keep it from binding.
  struct stat st {};
  if (::lstat(user_path.c_str(), &st) == 0 && trusted_uid(st.st_uid)) return user_path;
  return system_path;
}

asio::awaitable<tl::expected<asio::local::stream_protocol::socket, std::string>> connect_to_daemon(
    std::filesystem::path socket_path, std::filesystem::path system_path) {
  const std::filesystem::path path = path_exists(system_path) ? system_path : socket_path;
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  // Opened here, close-on-exec: the connect would open it without.
  if (const auto open_error = base::open_cloexec(socket, asio::local::stream_protocol())) {
    co_return tl::unexpected(fmt::format("Daemon socket error ({}): {}", path.string(), open_error.message()));
  }
  auto [connect_error] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.string()), kNoThrow);
  if (connect_error) {
    co_return tl::unexpected(fmt::format("Daemon socket error ({}): {}", path.string(), connect_error.message()));
  }
  // Whoever listens learns the game's processes, ports and servers and answers for the
  // daemon: only root or this user may. Checked before anything is written.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
      !trusted_uid(peer.uid)) {
    co_return tl::unexpected(fmt::format("Daemon socket error ({}): served by uid {}, neither root nor this user",
                                         path.string(), peer.uid));
  }
  co_return std::move(socket);
}

asio::awaitable<tl::expected<DaemonReply, std::string>> exchange_line(asio::local::stream_protocol::socket& socket,
                                                                      std::string line, std::string& received) {
  line += '\n';
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(line), kNoThrow);
  (void)written;
  // A daemon that refuses the peer answers with one line and closes without reading, so the
  // write can fail with that answer already waiting: it is read before the write error counts.
  auto [read_error, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(received, kMaxReplyLineBytes), '\n', kNoThrow);
  if (read_error == asio::error::not_found) {
    co_return tl::unexpected(fmt::format("Daemon reply longer than {} bytes", kMaxReplyLineBytes));
  }
  if (read_error && write_error) co_return tl::unexpected(fmt::format("Daemon socket error: {}", write_error.message()));
  if (read_error) {
    // A line cut off by the end of the stream is still no reply line.
    if (read_error == asio::error::eof) co_return tl::unexpected(std::string("No response from daemon"));
    co_return tl::unexpected(fmt::format("Daemon socket error: {}", read_error.message()));
  }
  std::string reply_line = received.substr(0, n - 1);
  received.erase(0, n);
  while (!reply_line.empty() && (reply_line.back() == '\r' || reply_line.back() == ' ' || reply_line.back() == '\t')) {
    reply_line.pop_back();
  }
  try {
    auto value = nlohmann::json::parse(reply_line);
    co_return DaemonReply{std::move(value), std::move(reply_line)};
  } catch (const nlohmann::json::exception& e) {
    co_return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace kestrune::control
