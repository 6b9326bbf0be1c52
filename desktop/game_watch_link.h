#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "desktop/daemon_client.h"
#include "desktop/game_registry.h"

namespace kestrune::desktop {

// The names of the games the player plays, as the daemon watches for them: the known games and
// the learned ones, and those the player accepted, less those switched off or ignored. Pending
// games are not on it: they wait for the player's answer.
std::set<std::string> watched_game_names(const GameRegistry& games);

struct GameWatchOptions {
  std::filesystem::path socket_path;
  std::filesystem::path system_path = kSystemSocketPath;
  // How often the list is compared with the catalogue, and sent again even when unchanged (the
  // daemon closes a connection that stays silent for a minute).
  std::chrono::milliseconds pass{1000};
  std::chrono::milliseconds resend{30'000};
  // After a daemon that cannot watch (an older one, or one without process events) said so.
  std::chrono::milliseconds retry_refused{60'000};
};

// Keeps one connection to the daemon open with the list on it, so that a game is steered the
// moment it starts rather than at the next scan; the daemon forgets the list when the
// connection closes. Nothing while detection is off. Returns when `running` turns false.
asio::awaitable<void> run_game_watch(std::shared_ptr<GameRegistry> games, std::shared_ptr<const std::atomic<bool>> running,
                                     std::shared_ptr<const std::atomic<bool>> detection_enabled, GameWatchOptions options);

}  // namespace kestrune::desktop
