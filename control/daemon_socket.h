#pragma once

// Finding the daemon's socket and talking to it, for every program that is the daemon's client.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kestrune::control {

// Where a root daemon listens; a daemon started by the player listens in the runtime directory.
inline const std::filesystem::path kSystemSocketPath = "/run/kestrune.sock";

// The longest reply line read from the daemon. A STATUS reply with every route the daemon keeps
// stays far below it; a peer that sends more is not the daemon.
inline constexpr std::size_t kMaxReplyLineBytes = 1024 * 1024;

// Metadata of the path can be read, whatever the file type.
bool path_exists(const std::filesystem::path& path) noexcept;

// The socket path chosen once at start-up: the system path if it exists, then
// user_socket_path() if that exists and belongs to root or this user,
// otherwise the system path.
std::filesystem::path choose_socket_path(const std::optional<std::string>& xdg_runtime_dir,
                                         const std::filesystem::path& system_path = kSystemSocketPath);

// A reply of the daemon: the parsed object, and the line as it came (without its line end), so
// it can be handed on unchanged.
struct DaemonReply {
  nlohmann::json value;
  std::string line;
};

// A connection to the daemon (the system path when it exists, otherwise `socket_path`), served
// by root or this user. Errors read "Daemon socket error (<path>): <system error>" or name the
// foreign owner.
asio::awaitable<tl::expected<asio::local::stream_protocol::socket, std::string>> connect_to_daemon(
    std::filesystem::path socket_path, std::filesystem::path system_path = kSystemSocketPath);

// One request line and its reply on an open connection; `received` keeps what came after it.
// Errors: "Daemon socket error: <system error>", "No response from daemon", a reply line longer
// than kMaxReplyLineBytes, or the JSON parser's message.
asio::awaitable<tl::expected<DaemonReply, std::string>> exchange_line(asio::local::stream_protocol::socket& socket,
                                                                      std::string line, std::string& received);

}  // namespace kestrune::control
