#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "control/ipc.h"
#include "desktop/monitor.h"

namespace kestrune::desktop {

// Where a root daemon listens; a daemon started by the player listens in the runtime directory.
inline const std::filesystem::path kSystemSocketPath = "/run/kestrune.sock";

// Metadata of the path can be read, whatever the file type.
bool path_exists(const std::filesystem::path& path) noexcept;

// The socket path chosen once at start-up: the system path if it exists, then
// <XDG_RUNTIME_DIR or /tmp>/kestrune.sock if that exists and belongs to root or this user,
// otherwise the system path.
std::filesystem::path choose_socket_path(const std::optional<std::string>& xdg_runtime_dir,
                                         const std::filesystem::path& system_path = kSystemSocketPath);

// A reply of the daemon: the parsed object, and the line as it came (without its line end), so
// the HTTP API can hand it on unchanged.
struct DaemonReply {
  nlohmann::json value;
  std::string line;
};

// One request on its own connection: the system path when it exists at this moment, otherwise
// `socket_path`. A socket served by a process of neither root nor this user gets no request.
// The error texts are the ones the page shows: "Daemon socket error (<path>): <system error>"
// (or the foreign owner), "No response from daemon", or the JSON parser's message.
asio::awaitable<tl::expected<DaemonReply, std::string>> send_request_line(
    std::string line, std::filesystem::path socket_path, std::filesystem::path system_path = kSystemSocketPath);

// A connection to the daemon (the system path when it exists, otherwise `socket_path`), served
// by root or this user; the error as send_request_line words it.
asio::awaitable<tl::expected<asio::local::stream_protocol::socket, std::string>> connect_to_daemon(
    std::filesystem::path socket_path, std::filesystem::path system_path = kSystemSocketPath);
// One request line and its reply on an open connection; `received` keeps what came after it.
asio::awaitable<tl::expected<DaemonReply, std::string>> exchange_line(asio::local::stream_protocol::socket& socket,
                                                                      std::string line, std::string& received);

asio::awaitable<tl::expected<nlohmann::json, std::string>> send_request(
    nlohmann::json request, std::filesystem::path socket_path, std::filesystem::path system_path = kSystemSocketPath);

// The request's compact JSON form as the daemon reads it.
nlohmann::json request_json(const control::IpcRequest& request);

// A requester for the monitor loop bound to the socket paths.
DaemonRequester daemon_requester(std::filesystem::path socket_path,
                                 std::filesystem::path system_path = kSystemSocketPath);

// Empties the daemon's game routes, ports and process ids (in that order, one connection each);
// replies and errors are ignored.
asio::awaitable<void> clear_steering(const DaemonRequester& send);

}  // namespace kestrune::desktop
