/*
 * Runs the command-line program. run() starts dispatch() as a coroutine on a one-thread io_context
 * and collects its exit status through a future. dispatch() reads the arguments and hands off to a
 * one-shot status query, a repeating status screen or the doctor. The status paths ask the daemon
 * through ask_daemon and print the rendered reply.
 */
#include "cli/cli.h"

#include <csignal>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "cli/daemon_link.h"
#include "cli/status.h"

namespace kestrune::cli {
namespace {

using namespace asio::experimental::awaitable_operators;
// This completion token returns errors in a tuple instead of throwing, so the timer or signal wait
// that loses the race below is cancelled without raising.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void print_error(const std::string& line) { print(stderr, "kestrune: " + line + "\n"); }

// Clears the terminal and moves to its top left corner.
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

// Exit status 2 when the daemon cannot be asked. The JSON form prints the reply line exactly as it
// came, not the decoded reply.
asio::awaitable<int> status_once(const CliOptions& o, bool json) {
  auto answer = co_await ask_daemon({control::IpcRequest::Status{}}, o.socket_path, o.system_socket_path);
  if (!answer) {
    print_error(describe(answer.error()) + ". " + remedy(answer.error()));
    co_return 2;
  }
  if (json) {
    print(stdout, answer->line + "\n");
  } else {
    print(stdout, render_status(answer->reply, read_steered_games(o.game_cgroup, o.proc), answer->socket));
  }
  co_return 0;
}

// The timer is armed before the query, so each period counts from the start of a round. With 1000
// ms and a 300 ms answer, the next screen comes about 700 ms after this one is printed. Only a
// signal winning the race (index 1) ends the loop.
asio::awaitable<int> status_watch(const CliOptions& o, bool json) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  asio::steady_timer tick(ex);
  for (;;) {
    tick.expires_after(o.watch_period);
    auto answer = co_await ask_daemon({control::IpcRequest::Status{}}, o.socket_path, o.system_socket_path);
    std::string screen(kClearScreen);
    if (!answer) {
      // The daemon may come and go while one watches: say so and keep asking.
      screen += "kestrune: " + describe(answer.error()) + "\n";
    } else if (json) {
      screen += answer->line + "\n";
    } else {
      screen += render_status(answer->reply, read_steered_games(o.game_cgroup, o.proc), answer->socket);
    }
    print(stdout, screen);
    auto next = co_await (tick.async_wait(kNoThrow) || signals.async_wait(kNoThrow));
    if (next.index() == 1) co_return 0;
  }
}

asio::awaitable<int> doctor(const CliOptions& o) {
  const auto checks = co_await run_doctor(o.doctor);
  print(stdout, render_checks(checks));
  co_return doctor_exit_status(checks);
}

// With no arguments, usage goes to standard error with kExitUsage; an explicit help request prints
// it to standard output with 0. doctor takes no further arguments, so "doctor -v" falls through to
// unknown command.
asio::awaitable<int> dispatch(const CliOptions& o) {
  const auto& args = o.args;
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print(args.empty() ? stderr : stdout, usage());
    co_return args.empty() ? kExitUsage : 0;
  }
  if (args[0] == "status") {
    bool json = false;
    bool watch = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--json") {
        json = true;
      } else if (args[i] == "--watch") {
        watch = true;
      } else {
        print_error(fmt::format("unknown option for status: {}", printable(args[i])));
        co_return kExitUsage;
      }
    }
    // Not in one conditional expression: GCC 12 would run both awaits.
    if (watch) co_return co_await status_watch(o, json);
    co_return co_await status_once(o, json);
  }
  if (args[0] == "doctor" && args.size() == 1) co_return co_await doctor(o);
  print_error(fmt::format("unknown command: {}", printable(fmt::format("{}", fmt::join(args, " ")))));
  print(stderr, usage());
  co_return kExitUsage;
}

}  // namespace

std::string usage() {
  return "usage: kestrune status [--json] [--watch]\n"
         "       kestrune doctor\n";
}

// An exception that escapes the coroutine surfaces from result.get() and becomes exit status 2.
int run(CliOptions options) {
  // A closed terminal while watching must end the program quietly, not with SIGPIPE's status.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  auto result = asio::co_spawn(io, dispatch(options), asio::use_future);
  io.run();
  try {
    return result.get();
  } catch (const std::exception&) {
    print_error("internal error");
    return 2;
  }
}

}  // namespace kestrune::cli
