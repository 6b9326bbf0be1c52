#include "desktop/window.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "desktop/file_replace.h"

extern char** environ;

namespace kestrune::desktop {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_desktop::window");
  return l;
}

// Standard streams are inherited (the window program's messages belong with the desktop's);
// nothing else is, so the HTTP listener never outlives the desktop in a child.
tl::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return tl::unexpected(std::system_category().message(rc));
  return pid;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)replace_file(path, content, 0666, /*sync=*/false);
}

}  // namespace

WindowFiles window_files(const std::filesystem::path& home) {
  return {home / ".local/share/kestrune/gui.py", home / ".local/share/icons/hicolor/128x128/apps/kestrune.png"};
}

void write_window_files(const WindowFiles& files, std::string_view script, std::span<const unsigned char> icon) {
  write_file(files.icon, {reinterpret_cast<const char*>(icon.data()), icon.size()});
  write_file(files.script, script);
}

tl::expected<pid_t, std::string> start_window_program(const std::filesystem::path& script, std::string_view url) {
  // Isolated: neither the script's directory nor PYTHON* variables nor the user's site packages
  // can put modules in front of the system's, which matters when the desktop runs as root.
  return spawn({"python3", "-I", script.string(), std::string(url)});
}

void open_in_browser(std::string_view url) {
  auto pid = spawn({"xdg-open", std::string(url)});
  if (!pid) {
    log()->warn("Could not start xdg-open: {}", pid.error());
    return;
  }
  std::thread([p = *pid] { wait_for_exit(p); }).detach();
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

asio::awaitable<WindowOutcome> run_window_shell(WindowShellOptions options) {
  if (options.home.empty()) co_return WindowOutcome::NoWindow;
  const auto files = window_files(options.home);
  write_window_files(files, options.script, options.icon);
  const auto pid = start_window_program(files.script, options.url);
  if (!pid) {
    log()->warn("Falha ao iniciar interface nativa WebKit2 ({}). Tentando navegador...", pid.error());
    open_in_browser(options.url);
    co_return WindowOutcome::InBrowser;
  }
  // The wait blocks its thread until the window closes: it runs as a task of the blocking
  // pool (a post would resume this coroutine, and the wait, on the runtime's own thread).
  const int status = co_await asio::co_spawn(
      options.blocking, [child = *pid]() -> asio::awaitable<int> { co_return wait_for_exit(child); },
      asio::use_awaitable);
  log()->info("Window program ended with status {}", status);
  co_return WindowOutcome::Ended;
}

}  // namespace kestrune::desktop
