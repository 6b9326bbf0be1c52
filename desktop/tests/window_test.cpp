/*
 * Exercises run_window_shell, which writes the window script and icon under HOME and then starts
 * python3 with them, or xdg-open on the local address when python3 cannot start. Each test gets a
 * temporary directory holding a fresh HOME and a bin directory that replaces PATH, so only the
 * scripts written by stand_in can be found. run() drives the coroutine to completion on its own
 * io_context, with a one-thread pool for blocking work, and returns the outcome.
 */
#include "desktop/window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte as written, so the icon's zero byte survives the comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch HOME and a PATH holding only the stand-in programs a test puts there.
class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-window-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl and returns it, giving each test a directory of its own.
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    // PATH is saved so TearDown can restore it. Replacing it means a program the test did not
    // write is really missing for the code under test.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  // A program that writes its arguments, one a line, to <root>/<name>.args and exits with `status`.
  void stand_in(const std::string& name, int status) {
    const auto path = bin_ / name;
    // The arguments are written to a .tmp file and then moved into place, so a test polling for
    // the .args file never reads it half-written.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << (root_ / (name + ".args")).string()
                        << ".tmp\n/bin/mv " << (root_ / (name + ".args")).string() << ".tmp " << (root_ / (name + ".args")).string()
                        << "\nexit " << status << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string args_of(const std::string& name) { return read_file(root_ / (name + ".args")); }

  WindowOutcome run(fs::path home) {
    asio::io_context io;
    asio::thread_pool blocking(1);
    WindowOutcome outcome{};
    static constexpr unsigned char kIcon[] = {0x89, 'P', 'N', 'G', 0x00, 0x01};
    WindowShellOptions options{.home = std::move(home), .script = "print('window')\n", .icon = kIcon,
                               .blocking = blocking.get_executor()};
    // An exception from the coroutine is rethrown out of io.run(), failing the test rather than
    // leaving outcome at its default.
    asio::co_spawn(io, run_window_shell(std::move(options)), [&](std::exception_ptr e, WindowOutcome o) {
      if (e) std::rethrow_exception(e);
      outcome = o;
    });
    io.run();
    // Joining the pool waits for the blocking work to finish before TearDown removes the temporary
    // directory.
    blocking.join();
    return outcome;
  }

  fs::path root_, home_, bin_;
  std::string saved_path_;
};

TEST_F(WindowShellTest, RunsTheFreshScriptAndEndsWithIt) {
  stand_in("python3", 3);
  const auto files = window_files(home_);
  // What an older version left behind is replaced.
  fs::create_directories(files.script.parent_path());
  // The old script is longer than the new one, so a write that did not truncate the file would
  // leave the old tail after the new text.
  std::ofstream(files.script) << "old script, much longer than the new one\n";

  EXPECT_EQ(run(home_), WindowOutcome::Ended);
  EXPECT_EQ(files.script, home_ / ".local/share/kestrune/gui.py");
  EXPECT_EQ(files.icon, home_ / ".local/share/icons/hicolor/128x128/apps/kestrune.png");
  EXPECT_EQ(read_file(files.script), "print('window')\n");
  EXPECT_EQ(read_file(files.icon), std::string("\x89PNG\x00\x01", 6));
  // Isolated, so the script's directory cannot put modules in front of the system's.
  EXPECT_EQ(args_of("python3"), "-I\n" + files.script.string() + "\nhttp://127.0.0.1:4545\n");
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));
}

TEST_F(WindowShellTest, PlantedLinksAreReplacedNotFollowed) {
  stand_in("python3", 0);
  const auto files = window_files(home_);
  fs::create_directories(files.script.parent_path());
  fs::create_directories(files.icon.parent_path());
  // Where a desktop run as root with the player's HOME would write through the links.
  for (const auto& [name, victim] : {std::pair{files.script, root_ / "script-victim"},
                                     std::pair{fs::path(files.script.string() + ".tmp"), root_ / "tmp-victim"},
                                     std::pair{files.icon, root_ / "icon-victim"},
                                     std::pair{fs::path(files.icon.string() + ".tmp"), root_ / "icon-tmp-victim"}}) {
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, name);
  }
  EXPECT_EQ(run(home_), WindowOutcome::Ended);
  for (const char* victim : {"script-victim", "tmp-victim", "icon-victim", "icon-tmp-victim"}) {
    EXPECT_EQ(read_file(root_ / victim), "untouched") << victim;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(files.script)));
  EXPECT_EQ(read_file(files.script), "print('window')\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(files.icon)));
  EXPECT_EQ(read_file(files.icon), std::string("\x89PNG\x00\x01", 6));
  // After the files are written, no .tmp file or link remains beside the script.
  EXPECT_FALSE(fs::exists(fs::symlink_status(files.script.string() + ".tmp")));
}

TEST_F(WindowShellTest, WithoutPythonWarnsAndOpensTheBrowser) {
  stand_in("xdg-open", 0);
  testing::LogCapture logs;
  // With no python3 in PATH, the start fails with "no such file"; that error is logged as a
  // warning before the browser is tried.
  EXPECT_EQ(run(home_), WindowOutcome::InBrowser);
  EXPECT_NE(logs.text().find("WARN kestrune_desktop::window: Falha ao iniciar interface nativa WebKit2 "
                             "(No such file or directory). Tentando navegador..."),
            std::string::npos)
      << logs.text();
  // xdg-open is not waited for: give it a moment to write what it was asked.
  for (int i = 0; i < 200 && !fs::exists(root_ / "xdg-open.args"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(args_of("xdg-open"), "http://127.0.0.1:4545\n");
}

TEST_F(WindowShellTest, WithoutHomeStartsNothing) {
  stand_in("python3", 0);
  stand_in("xdg-open", 0);
  // An empty home path gives NoWindow. The pause gives a program started by mistake time to leave
  // its .args file.
  EXPECT_EQ(run({}), WindowOutcome::NoWindow);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(root_ / "python3.args"));
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));
}

TEST_F(WindowShellTest, UnwritableHomeStillStartsTheProgram) {
  stand_in("python3", 0);
  // A file where the data directory should be: the writes fail, the start goes on.
  std::ofstream(home_ / ".local") << "not a directory";
  EXPECT_EQ(run(home_), WindowOutcome::Ended);
  EXPECT_EQ(args_of("python3"), "-I\n" + window_files(home_).script.string() + "\nhttp://127.0.0.1:4545\n");
}

}  // namespace
}  // namespace kestrune::desktop
