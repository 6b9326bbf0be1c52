/*
 * Drives run_game_discovery against a fake DNS resolver whose TXT answer the test changes while
 * the coroutine runs on its own thread, and checks the registry's learned names. The record sits
 * behind a mutex because the resolver callback reads it on the io thread while the test thread
 * rewrites it.
 */
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client/tests/fake_resolver.h"
#include "desktop/monitor.h"
#include "tests/support/log_capture.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// Waits until the learned names equal `expected`, or gives up after two seconds.
bool wait_for_dynamic(const GameRegistry& games, const std::set<std::string>& expected) {
  // Polls every 5 ms; the last check after the deadline catches a change that landed during the
  // final sleep.
  for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
    if (games.dynamic() == expected) return true;
    std::this_thread::sleep_for(5ms);
  }
  return games.dynamic() == expected;
}

TEST(GameDiscovery, ReplacesLearnedNamesAndKeepsThemWhenAnAnswerHasNone) {
  std::mutex mutex;
  std::string record;  // empty: the resolver stays silent
  // An empty vector means no reply at all, so each lookup runs into its 100 ms timeout.
  client::testing::FakeResolver resolver([&](std::span<const std::uint8_t> query) {
    std::lock_guard lock(mutex);
    if (record.empty()) return std::vector<std::uint8_t>{};
    return client::testing::txt_response(query, {record});
  });
  auto set_record = [&](std::string text) {
    std::lock_guard lock(mutex);
    record = std::move(text);
  };

  auto games = std::make_shared<GameRegistry>(GameRegistryOptions{});
  auto running = std::make_shared<std::atomic<bool>>(true);
  kestrune::testing::LogCapture logs;
  // Spaces are trimmed and the empty entry between the two commas is dropped, which gives three
  // names.
  set_record("games=foo, bar,,baz");
  asio::io_context io;
  auto done = asio::co_spawn(io,
                             run_game_discovery(games, running,
                                                {.record_name = "games.kestrune.example",
                                                 .lookup = {.resolvers = {resolver.address()}, .timeout = 100ms},
                                                 .interval = 20ms}),
                             asio::use_future);
  std::thread loop([&] { io.run(); });

  EXPECT_TRUE(wait_for_dynamic(*games, {"foo", "bar", "baz"}));
  EXPECT_NE(logs.text().find("INFO kestrune_desktop::monitor: Discovered 3 dynamic games from DNS TXT: "), std::string::npos)
      << logs.text();

  // An answer without names, or no answer at all, leaves the set as it was.
  set_record("nodes=198.18.0.1:443");
  std::this_thread::sleep_for(100ms);
  set_record("");
  // 300 ms spans three timeouts and many 20 ms intervals, so several silent lookups happen while
  // the set must stay as it was.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(games->dynamic(), (std::set<std::string>{"foo", "bar", "baz"}));

  // Names missing from a new answer are dropped.
  set_record("games=cs2x");
  EXPECT_TRUE(wait_for_dynamic(*games, {"cs2x"}));

  running->store(false);
  loop.join();
  // get() rethrows anything the coroutine threw.
  done.get();
  EXPECT_FALSE(resolver.queries().empty());
}

}  // namespace
}  // namespace kestrune::desktop
