#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "control/daemon_socket.h"
#include "control/ipc.h"

namespace kestrune::cli {

// Why the daemon could not be asked; each kind has one line for the player.
struct DaemonFailure {
  enum class Kind : std::uint8_t {
    NotRunning,        // no socket, or nothing listens on it
    PermissionDenied,  // the socket's mode, or the daemon's "Permission denied" reply
    NotOurs,           // served by a process of neither root nor this user
    Garbage,           // a reply that is not the daemon's record
    TimedOut,
    Other,
  };
  Kind kind = Kind::Other;
  std::filesystem::path socket;
  std::string detail;  // the system's text for Other; the daemon's message for an error reply
};

// What went wrong, for example "the daemon is not running: nothing answers at /run/kestrune.sock".
std::string describe(const DaemonFailure& failure);
// What the player can do about it, in one sentence.
std::string remedy(const DaemonFailure& failure);

struct DaemonAnswer {
  control::IpcResponse reply;
  std::string line;  // as it came, without its line end
  std::filesystem::path socket;
};

// Connects (the system socket when it exists, otherwise `socket_path`), sends one request and
// reads one reply within `timeout`. A reply with status "error" is returned as it is, except the
// daemon's refusal of this user, which is a PermissionDenied failure.
asio::awaitable<tl::expected<DaemonAnswer, DaemonFailure>> ask_daemon(
    control::IpcRequest request, std::filesystem::path socket_path,
    std::filesystem::path system_path = control::kSystemSocketPath,
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The kind of a connect_to_daemon / exchange_line error text.
DaemonFailure classify_socket_error(const std::filesystem::path& socket, const std::string& error);

}  // namespace kestrune::cli
