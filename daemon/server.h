#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <utility>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include "daemon/control.h"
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

// What one local user may hold of the control socket. Any user with a login session is let in,
// so neither a long line, a crowd of connections nor a silent one may starve root's requests.
struct ControlLimits {
  std::size_t connections_per_uid = 32;
  // A connection that sends no complete line for this long is closed.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
};

// One connection: a refused peer gets one "Permission denied" reply; an authorized one is
// served line by line until it closes, sends a line longer than the limit, or falls silent.
asio::awaitable<void> serve_connection(std::shared_ptr<DaemonState> state, asio::local::stream_protocol::socket socket,
                                       bool authorized, Requester requester = {}, ControlLimits limits = {});

// Binds the listening socket the way start-up does: stale file removed, parent created,
// mode 0666. A file there that belongs to another user is neither removed nor trusted. The
// error is the reason the bind failed.
tl::expected<asio::local::stream_protocol::acceptor, std::string> bind_control_socket(const asio::any_io_executor& ex,
                                                                                      const std::filesystem::path& path);

asio::awaitable<void> accept_loop(std::shared_ptr<DaemonState> state, asio::local::stream_protocol::acceptor acceptor,
                                  ControlLimits limits = {});

// Where a daemon keeps its instance lock: the service's runtime directory for root, beside
// the socket otherwise.
std::filesystem::path instance_lock_path(bool is_root, const std::filesystem::path& socket);

// Held for the life of the process: a second daemon (or a cleanup while one runs) must not
// take over the socket or undo the live daemon's changes. The error is one line for the user.
class InstanceLock {
 public:
  static tl::expected<InstanceLock, std::string> acquire(const std::filesystem::path& path);
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Lets the daemon hold as many descriptors as the hard limit allows; the default soft limit
// is soon reached by connections and the commands' pipes.
void raise_descriptor_limit();

// The whole program after logging is installed: returns when a shutdown signal was handled
// (status 0), or the error that kept it from starting.
tl::expected<void, std::string> run_daemon(std::shared_ptr<DaemonState> state, const std::filesystem::path& path);

}  // namespace kestrune::daemon
