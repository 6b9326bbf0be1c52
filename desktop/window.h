#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace kestrune::desktop {

inline constexpr std::string_view kInterfaceUrl = "http://127.0.0.1:4545";

// Where the window program and the icon it shows live, below the player's home directory.
struct WindowFiles {
  std::filesystem::path script;  // ~/.local/share/kestrune/gui.py
  std::filesystem::path icon;    // ~/.local/share/icons/hicolor/128x128/apps/kestrune.png
};
WindowFiles window_files(const std::filesystem::path& home);

// Writes both files, replacing what a previous version left there, so a changed script or
// icon takes effect at once; a link planted at either name is replaced, never followed.
// Failures are ignored: the start goes on without them.
void write_window_files(const WindowFiles& files, std::string_view script, std::span<const unsigned char> icon);

// Starts `python3 -I <script> <url>` with the desktop's standard streams and environment.
// The error is the system's text when python3 cannot be started.
tl::expected<pid_t, std::string> start_window_program(const std::filesystem::path& script, std::string_view url);

// Starts `xdg-open <url>` and does not wait for it (a reaper thread collects it).
void open_in_browser(std::string_view url);

// Blocks until the process ends; its exit status, or 128 + the signal number.
int wait_for_exit(pid_t pid);

enum class WindowOutcome {
  Ended,       // the window program ran and has ended: the desktop ends too
  NoWindow,    // HOME is unset: nothing was started, the desktop serves until SIGINT
  InBrowser,   // python3 could not start: the page was handed to the browser instead
};

struct WindowShellOptions {
  std::filesystem::path home;  // empty: no window
  std::string url{kInterfaceUrl};
  std::string_view script;               // the window script's text
  std::span<const unsigned char> icon;   // the 256 x 256 PNG
  asio::any_io_executor blocking;        // where the wait for the window program blocks
};

// The window shell of the desktop: writes the files, runs the window program and completes
// when it ends (on a blocking worker), or falls back to the browser when it cannot start.
asio::awaitable<WindowOutcome> run_window_shell(WindowShellOptions options);

}  // namespace kestrune::desktop
