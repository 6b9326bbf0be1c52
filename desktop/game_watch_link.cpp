/*
 * Keeps the daemon's watch list in step with the player's catalogue, from a coroutine that wakes
 * once per pass. watched_game_names merges the known ids, the learned names and the accepted ids,
 * then removes the disabled and ignored ones. run_game_watch sends that set over a single daemon
 * connection whenever it differs from the last set acknowledged or the resend interval has passed.
 * A failed exchange or a refusal closes the connection and clears the acknowledged set, so a new
 * connection starts by sending the full list.
 */
#include "desktop/game_watch_link.h"

#include <optional>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "base/log.h"
#include "control/ipc.h"
#include "desktop/scanner.h"

namespace kestrune::desktop {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_desktop::game_watch");
  return l;
}

}  // namespace

std::set<std::string> watched_game_names(const GameRegistry& games) {
  std::set<std::string> names(known_game_ids().begin(), known_game_ids().end());
  const auto dynamic = games.dynamic();
  names.insert(dynamic.begin(), dynamic.end());
  const auto choices = games.choices();
  names.insert(choices.accepted.begin(), choices.accepted.end());
  // Removal follows every insertion, so an id that is both accepted and disabled, or a known id
  // the player ignored, stays off the list.
  for (const auto& id : choices.disabled) names.erase(id);
  for (const auto& id : choices.ignored) names.erase(id);
  // What the daemon takes: no empty names, none longer than its limit.
  std::erase_if(names, [](const std::string& n) { return n.empty() || n.size() > control::kMaxGameNameBytes; });
  return names;
}

asio::awaitable<void> run_game_watch(std::shared_ptr<GameRegistry> games, std::shared_ptr<const std::atomic<bool>> running,
                                     std::shared_ptr<const std::atomic<bool>> detection_enabled, GameWatchOptions options) {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<asio::local::stream_protocol::socket> link;
  std::string received;
  std::optional<std::set<std::string>> sent;
  Clock::time_point sent_at{};
  Clock::time_point refused_until{};
  // Clears all per-connection state together; resetting `sent` is what makes a fresh connection
  // send the list even when it has not changed.
  auto drop = [&] {
    if (link) {
      std::error_code ignored;
      link->close(ignored);
    }
    link.reset();
    received.clear();
    sent.reset();
  };
  while (running->load()) {
    const auto now = Clock::now();
    if (!detection_enabled->load()) {
      drop();
    } else if (now >= refused_until) {
      auto names = watched_game_names(*games);
      if (!link) {
        auto connected = co_await connect_to_daemon(options.socket_path, options.system_path);
        if (connected) link.emplace(std::move(*connected));
      }
      // Example with resend 30 s and pass 1 s: an unchanged list acknowledged at t=0 is sent again
      // at the first pass at or after t=30 s.
      if (link && (!sent || *sent != names || now - sent_at >= options.resend)) {
        std::vector<std::string> list(names.begin(), names.end());
        const auto line = control::encode_request({control::IpcRequest::WatchGames{std::move(list)}});
        auto reply = co_await exchange_line(*link, line, received);
        if (!reply) {
          drop();  // the daemon went away or closed the link; the next pass connects again
        } else if (reply->value.value("status", "") == "ok") {
          sent = std::move(names);
          sent_at = now;
        } else {
          // An older daemon answers "Invalid command"; one without process events says so.
          // The scan steers the games then, as it always has.
          log()->info("The daemon does not steer games at their start ({}); the scan steers them",
                      reply->value.value("message", std::string("no reason given")));
          drop();
          // With the default retry_refused, a refusal at time t means no connect attempt before
          // t+60 s; the timer still wakes each pass to check `running`.
          refused_until = now + options.retry_refused;
        }
      }
    }
    timer.expires_after(options.pass);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  drop();
}

}  // namespace kestrune::desktop
