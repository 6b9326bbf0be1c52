#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "control/daemon_socket.h"
#include "control/ipc.h"
#include "desktop/monitor.h"

namespace kestrune::desktop {

using control::choose_socket_path;
using control::connect_to_daemon;
using control::DaemonReply;
using control::exchange_line;
using control::kSystemSocketPath;
using control::path_exists;

// One request on its own connection: the system path when it exists at this moment, otherwise
// `socket_path`. A socket served by a process of neither root nor this user gets no request.
// The error texts are the ones the page shows: "Daemon socket error (<path>): <system error>"
// (or the foreign owner), "No response from daemon", or the JSON parser's message.
asio::awaitable<tl::expected<DaemonReply, std::string>> send_request_line(
    std::string line, std::filesystem::path socket_path, std::filesystem::path system_path = kSystemSocketPath);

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
