#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include "daemon/state.h"

namespace kestrune::daemon {

// "/run/kestrune.sock" for root; otherwise in XDG_RUNTIME_DIR (when set and valid text), else /tmp.
std::filesystem::path socket_path(bool is_root, const std::optional<std::string>& xdg_runtime_dir);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCredentials> peer_credentials(int fd);

// Root, the daemon's own user, or a user with a login session (a directory /run/user/<uid>).
bool peer_authorized(const std::optional<PeerCredentials>& peer, uid_t own_euid,
                     const std::filesystem::path& run_user = "/run/user");

// One connection: a refused peer gets one "Permission denied" reply; an authorized one is
// served line by line until it closes.
asio::awaitable<void> serve_connection(std::shared_ptr<DaemonState> state, asio::local::stream_protocol::socket socket,
                                       bool authorized);

// Binds the listening socket the way start-up does: stale file removed, parent created,
// mode 0666. The error is the reason the bind failed.
tl::expected<asio::local::stream_protocol::acceptor, std::string> bind_control_socket(const asio::any_io_executor& ex,
                                                                                      const std::filesystem::path& path);

asio::awaitable<void> accept_loop(std::shared_ptr<DaemonState> state, asio::local::stream_protocol::acceptor acceptor);

// The whole program after logging is installed: returns when a shutdown signal was handled
// (status 0), or the error that kept it from starting.
tl::expected<void, std::string> run_daemon(std::shared_ptr<DaemonState> state, const std::filesystem::path& path);

}  // namespace kestrune::daemon
