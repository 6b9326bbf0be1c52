/*
 * Tests which game names the watch link sends and how run_game_watch talks to a scripted daemon.
 * Each link test runs the coroutine on the test thread while a second thread clears running after
 * the given time, and can act once at the halfway point.
 */
#include "desktop/game_watch_link.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/tests/scripted_daemon.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::shared_ptr<GameRegistry> registry() { return std::make_shared<GameRegistry>(GameRegistryOptions{}); }

// Learned names join the built-in ones; names toggled off or ignored are removed.
TEST(GameWatchNames, KnownAndLearnedGamesLessThoseSwitchedOffOrIgnored) {
  auto games = registry();
  games->set_dynamic({"newgame"});
  games->toggle("cs2");
  games->ignore("quake");
  const auto names = watched_game_names(*games);
  EXPECT_THAT(names, Contains("newgame"));
  EXPECT_THAT(names, Contains("dota2"));
  EXPECT_THAT(names, Not(Contains("cs2")));
  EXPECT_THAT(names, Not(Contains("quake")));
}

class GameWatchLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so each test gets its own socket directory.
    char templ[] = "/tmp/ks-game-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the link for `duration` against whatever listens at the test's socket.
  void run_for(std::shared_ptr<GameRegistry> games, std::chrono::milliseconds duration, bool detection = true,
               const std::function<void()>& meanwhile = {}) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto enabled = std::make_shared<std::atomic<bool>>(detection);
    asio::io_context io;
    // Passes run every 10 ms while resend and retry_refused are an hour, so an unchanged list is
    // not sent again within these short runs.
    asio::co_spawn(io,
                   run_game_watch(std::move(games), running, enabled,
                                  GameWatchOptions{.socket_path = socket(),
                                                   .system_path = dir_ / "absent.sock",
                                                   .pass = 10ms,
                                                   .resend = 1h,
                                                   .retry_refused = 1h}),
                   asio::detached);
    // meanwhile runs at the midpoint on this thread, while passes keep running on the io thread.
    std::thread stopper([&] {
      std::this_thread::sleep_for(duration / 2);
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(duration / 2);
      running->store(false);
    });
    io.run();
    stopper.join();
  }
  std::filesystem::path socket() const { return dir_ / "kestrune.sock"; }
  std::filesystem::path dir_;
};

// The refusal is an error reply naming the unknown command; across about 30 passes it is sent
// once, and that request carries the default list, which includes cs2.
TEST_F(GameWatchLink, AnOlderDaemonsInvalidCommandIsAcceptedAndNotRepeated) {
  testing::ScriptedDaemon daemon(socket(), [](const std::string&) {
    return std::string(R"({"status":"error","is_root":true,"dns_active":false,"optimization_active":true,)"
                       R"("message":"Invalid command: unknown command `WATCH_GAMES`"})");
  });
  run_for(registry(), 300ms);
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_THAT(daemon.requests()[0], HasSubstr(R"("cmd":"WATCH_GAMES")"));
  EXPECT_THAT(daemon.requests()[0], HasSubstr(R"("cs2")"));
}

TEST_F(GameWatchLink, ACatalogueChangeIsSentAndNothingWhileDetectionIsOff) {
  const auto ok = [](const std::string&) {
    return std::string(R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":true,)"
                       R"("message":"Watching 12 game names"})");
  };
  {
    testing::ScriptedDaemon off(socket(), ok);
    run_for(registry(), 100ms, false);
    EXPECT_TRUE(off.requests().empty());
  }
  testing::ScriptedDaemon daemon(socket(), ok);
  auto games = registry();
  // The first request carries the full list; toggling dota2 off at the midpoint causes exactly one
  // more, without it.
  run_for(games, 400ms, true, [&] { games->toggle("dota2"); });
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr(R"("dota2")"));
  EXPECT_THAT(requests[1], Not(HasSubstr(R"("dota2")")));
}

}  // namespace
}  // namespace kestrune::desktop
