/*
 * Asks the daemon one question over its socket and turns every way this can fail into a
 * DaemonFailure. ask_daemon races the connect, send and read exchange against a timer.
 * classify_socket_error sorts the control layer's error texts into kinds, and describe and remedy
 * map each kind to fixed wording for the player.
 */
#include "cli/daemon_link.h"

#include <cerrno>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/status.h"

namespace kestrune::cli {
namespace {
using namespace asio::experimental::awaitable_operators;

// Compares the text against the system's own message for the errno, for example "Connection
// refused" for ECONNREFUSED, because errors arrive here only as text.
bool ends_with_errno(const std::string& text, int error) {
  return text.ends_with(std::error_code(error, std::system_category()).message());
}
}  // namespace

DaemonFailure classify_socket_error(const std::filesystem::path& socket, const std::string& error) {
  using K = DaemonFailure::Kind;
  // The errno endings are tested first, in this order. A text that matches none of the known forms
  // keeps its full wording as the detail for describe.
  if (ends_with_errno(error, ENOENT) || ends_with_errno(error, ECONNREFUSED)) return {K::NotRunning, socket, {}};
  if (ends_with_errno(error, EACCES) || ends_with_errno(error, EPERM)) return {K::PermissionDenied, socket, {}};
  if (error.ends_with("neither root nor this user")) return {K::NotOurs, socket, {}};
  if (error == "No response from daemon" || error.starts_with("Daemon reply longer than") ||
      error.starts_with("[json.exception")) {
    return {K::Garbage, socket, {}};
  }
  return {K::Other, socket, error};
}

std::string describe(const DaemonFailure& f) {
  const std::string socket = printable(f.socket.string(), 256);
  switch (f.kind) {
    case DaemonFailure::Kind::NotRunning:
      return fmt::format("the daemon is not running: nothing answers at {}", socket);
    case DaemonFailure::Kind::PermissionDenied:
      return fmt::format("permission denied by the daemon at {}", socket);
    case DaemonFailure::Kind::NotOurs:
      return fmt::format("{} is served by a process of another user, not by the daemon", socket);
    case DaemonFailure::Kind::Garbage:
      return fmt::format("the program at {} does not answer as the daemon does", socket);
    case DaemonFailure::Kind::TimedOut:
      return fmt::format("the daemon at {} did not answer in time", socket);
    case DaemonFailure::Kind::Other:
      break;
  }
  return fmt::format("cannot ask the daemon at {}: {}", socket, printable(f.detail, 200));
}

// Garbage, TimedOut and Other share the default: restart the daemon.
std::string remedy(const DaemonFailure& f) {
  switch (f.kind) {
    case DaemonFailure::Kind::NotRunning:
      return "Start Kestrune, or run: sudo systemctl start kestrune-daemon.";
    case DaemonFailure::Kind::PermissionDenied:
      return "Log in with a session (so that /run/user/<uid> exists), or run the command as root.";
    case DaemonFailure::Kind::NotOurs:
      return "Stop the other user's program that holds the socket, then start Kestrune.";
    default:
      return "Restart the daemon: sudo systemctl restart kestrune-daemon.";
  }
}

asio::awaitable<tl::expected<DaemonAnswer, DaemonFailure>> ask_daemon(control::IpcRequest request,
                                                                       std::filesystem::path socket_path,
                                                                       std::filesystem::path system_path,
                                                                       std::chrono::milliseconds timeout) {
  // This path only names the socket in failures and answers; connect_to_daemon makes its own
  // choice between the two paths.
  const auto path = control::path_exists(system_path) ? system_path : socket_path;
  auto exchange = [&]() -> asio::awaitable<tl::expected<DaemonAnswer, DaemonFailure>> {
    auto socket = co_await control::connect_to_daemon(socket_path, system_path);
    if (!socket) co_return tl::unexpected(classify_socket_error(path, socket.error()));
    std::string received;
    auto reply = co_await control::exchange_line(*socket, control::encode_request(request), received);
    if (!reply) co_return tl::unexpected(classify_socket_error(path, reply.error()));
    auto decoded = control::decode_response(reply->line);
    if (!decoded) co_return tl::unexpected(DaemonFailure{DaemonFailure::Kind::Garbage, path, {}});
    // Any other reply with status "error" is returned as a successful answer for the caller to
    // render.
    if (decoded->status == "error" && decoded->message == "Permission denied") {
      co_return tl::unexpected(DaemonFailure{DaemonFailure::Kind::PermissionDenied, path, {}});
    }
    co_return DaemonAnswer{std::move(*decoded), std::move(reply->line), path};
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // operator|| cancels whichever side loses. Index 1 means the timer fired first, for example when
  // a daemon accepts the connection but never writes a line. as_tuple keeps the timer's own error
  // from throwing.
  auto outcome = co_await (exchange() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return tl::unexpected(DaemonFailure{DaemonFailure::Kind::TimedOut, path, {}});
  co_return std::get<0>(std::move(outcome));
}

}  // namespace kestrune::cli
