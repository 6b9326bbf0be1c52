#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/command_runner.h"
#include "desktop/bootstrap.h"
#include "desktop/config.h"
#include "desktop/http_server.h"
#include "desktop/shared.h"

namespace kestrune::desktop {

// Shows the interface: runs the window program for the URL and returns when it has ended, or
// returns false at once when no window program could be started.
using WindowShell = std::function<asio::awaitable<bool>(std::string url)>;

struct DesktopOptions {
  DesktopConfig config;
  bool is_root = false;
  uid_t uid = ::geteuid();  // whose page, processes and daemon socket the desktop trusts, with root's
  BootstrapOptions bootstrap;
  asio::ip::tcp::endpoint listen{asio::ip::make_address_v4("127.0.0.1"), 4545};
  BindRetry bind_retry;
  HttpServerOptions http;  // its peer filter is set from `uid` and `net_proc_root`
  // The socket tables that name the owners of the page's peers and of a listener on its port;
  // apart from proc_root, which tests point at fixture processes.
  std::filesystem::path net_proc_root = "/proc";
  Spawner spawn;  // xdg-open
  std::shared_ptr<base::CommandRunner> runner;
  asio::any_io_executor blocking;  // where ping, traceroute, ip and ss run
  std::filesystem::path proc_root = "/proc";
  std::optional<std::filesystem::path> catalogue_path;
  std::filesystem::path system_socket_path = kSystemSocketPath;
  WindowShell window;
  // Called once the shared handles exist (tests look at them; the program ignores it).
  std::function<void(const DesktopShared&)> on_serving;
};

// The desktop process from the daemon bootstrap to shutdown; the process's exit status.
// Returns when the window program ends or SIGINT arrives, or at once with success when another
// instance holds the port.
asio::awaitable<int> run_desktop(DesktopOptions options);

}  // namespace kestrune::desktop
