#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/catalogue.h"
#include "desktop/window.h"

int main() {
  using namespace kestrune;
  base::install_logging_or_exit("kestrune-desktop");

  desktop::DesktopOptions options;
  options.config = desktop::read_desktop_config();
  options.is_root = ::geteuid() == 0;
  std::error_code error;
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", error); !error) options.bootstrap.own_executable = exe;
  options.catalogue_path = desktop::default_catalogue_path();

  asio::io_context io;
  asio::thread_pool blocking(4);  // ping, traceroute, ip, ss and the window program
  options.blocking = blocking.get_executor();
  const std::filesystem::path home = options.config.home.value_or("");
  options.window = [home, pool = options.blocking](std::string url) -> asio::awaitable<bool> {
    const auto script = desktop::find_asset("gui.py");
    const auto icon = desktop::find_asset("kestrune.png");
    // A named object, not a temporary in the co_await expression: GCC 12 destroys such a
    // temporary twice when the coroutine suspends inside it.
    desktop::WindowShellOptions window{.home = home,
                                       .url = std::move(url),
                                       .script = script ? script->text() : std::string_view(),
                                       .icon = icon ? icon->bytes : std::span<const unsigned char>(),
                                       .blocking = pool};
    const auto outcome = co_await desktop::run_window_shell(std::move(window));
    co_return outcome == desktop::WindowOutcome::Ended;
  };

  int status = EXIT_FAILURE;
  asio::co_spawn(io, desktop::run_desktop(std::move(options)), [&](std::exception_ptr e, int result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "kestrune-desktop: %s\n", ex.what());
      }
      result = EXIT_FAILURE;
    }
    status = result;
    io.stop();
  });
  // One runtime, several threads, as the control socket requests and the page may overlap.
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  // Background tasks are not waited for: a ping may still be running on the pool.
  spdlog::shutdown();
  std::fflush(nullptr);
  std::_Exit(status);
}
