/*
 * Starts the desktop program: fills defaults for the spawner, command runner and blocking
 * executor, brings up the daemon, then binds the HTTP listener. When the port is already held by
 * this user or root it only opens the existing page and exits; otherwise it builds the shared
 * state and starts the prober, DNS game discovery, monitor, game watch and HTTP server as detached
 * coroutines. It then waits until the window program ends or SIGINT arrives, and clears the
 * running flag those loops were given.
 */
#include "desktop/app.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/task_errors.h"
#include "desktop/api.h"
#include "desktop/game_watch_link.h"
#include "desktop/monitor.h"
#include "desktop/prober.h"
#include "desktop/tcp_owner.h"

namespace kestrune::desktop {
namespace {

// as_tuple hands back the error code instead of throwing, so the operation_aborted that ends the
// wait below is not raised.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<int> run_desktop(DesktopOptions o) {
  using namespace asio::experimental::awaitable_operators;
  const auto log = base::logger("kestrune_desktop");
  const auto executor = co_await asio::this_coro::executor;
  if (!o.spawn) o.spawn = system_spawner();
  if (!o.runner) o.runner = base::system_command_runner();
  // Without a separate blocking executor, blocking work runs on the main executor.
  if (!o.blocking) o.blocking = executor;

  if (o.is_root && o.config.sudo_user) {
    log->warn("Kestrune Desktop executado com sudo. Se a janela gráfica não abrir, execute como usuário '{}' sem sudo.",
              *o.config.sudo_user);
  }

  // Plain blocking waits by design: nothing else runs yet.
  BootstrapOptions bootstrap = o.bootstrap;
  bootstrap.is_root = o.is_root;
  bootstrap.graphical_session = o.config.graphical_session;
  bootstrap.system_socket_path = o.system_socket_path;
  // The bootstrap keeps a runner or spawner of its own and takes the desktop's only when it has
  // none.
  if (!bootstrap.runner) bootstrap.runner = o.runner;
  if (!bootstrap.spawn) bootstrap.spawn = o.spawn;
  bootstrap_daemon(bootstrap);

  const std::string listen_address = fmt::format("{}:{}", o.listen.address().to_string(), o.listen.port());
  const std::string url = "http://" + listen_address;
  auto acceptor = co_await bind_listener(o.listen, o.bind_retry);
  if (!acceptor) {
    if (acceptor.error() == asio::error::address_in_use) {
      // Any local user may take the port first and serve a page of their own under our address.
      const auto owners = tcp_listener_uids(o.net_proc_root, o.listen.port());
      // An empty owner list means the owner is unknown and counts as not ours; root is accepted
      // next to our own uid.
      const bool ours = !owners.empty() && std::all_of(owners.begin(), owners.end(),
                                                       [&](uid_t uid) { return uid == o.uid || uid == 0; });
      if (!ours) {
        log->error("Port {} is held by a program of another user ({}): not opening its page", o.listen.port(),
                   owners.empty() ? std::string("owner unknown") : fmt::format("uid {}", fmt::join(owners, ", ")));
        co_return EXIT_FAILURE;
      }
      log->info("Kestrune já está em execução (porta {} ocupada). Abrindo janela no ambiente gráfico...",
                o.listen.port());
      // The running instance serves the page, so this process only opens its URL and exits with
      // success.
      o.spawn({"xdg-open", url});
      co_return EXIT_SUCCESS;
    }
    log->error("Cannot listen on {}: {}", listen_address, acceptor.error().message());
    co_return EXIT_FAILURE;
  }
  log->info("Kestrune Desktop UI listening on http://{}", listen_address);

  DesktopShared shared;
  shared.running = std::make_shared<std::atomic<bool>>(true);
  shared.listen_address = listen_address;
  // Root's desktop serves whoever runs games on the machine; a player's only that player.
  std::optional<uid_t> scanned_uid;
  if (!o.is_root) scanned_uid = o.uid;
  // An empty only_uid, as for root, scans the games of every user.
  shared.games = std::make_shared<GameRegistry>(GameRegistryOptions{
      .catalogue_path = o.catalogue_path, .proc_root = o.proc_root, .only_uid = scanned_uid});
  shared.metrics = std::make_shared<MetricsStore>();
  shared.socket_path = choose_socket_path(o.config.xdg_runtime_dir, o.system_socket_path);
  // Detection starts on, while probing waits for the config flag or the first switch to on.
  shared.detection_enabled = std::make_shared<std::atomic<bool>>(true);
  shared.probe_host = o.config.probe_host;

  const ProberContext prober{.executor = executor, .blocking = o.blocking, .runner = o.runner,
                             .metrics = shared.metrics};
  // Probers never end, so at most one is started however often detection is switched on.
  const auto prober_started = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own copies of the prober context, host and flag, so it stays valid when
  // stored in ApiContext; exchange(true) lets only the first call start a prober.
  const auto start_one_prober = [prober, host = shared.probe_host, prober_started] {
    if (!prober_started->exchange(true)) start_prober(prober, host);
  };
  if (o.config.probing_enabled) {
    start_one_prober();
  } else {
    log->info("Automatic VPS RTT probing disabled on startup (set KS_ENABLE_PROBING=1 to enable).");
  }
  if (o.config.dns_discovery) {
    asio::co_spawn(executor, run_game_discovery(shared.games, shared.running),
                   base::log_escaped_exception(log, "game discovery"));
  } else {
    log->info("Dynamic DNS-TXT game discovery disabled on startup (set KS_ENABLE_DNS_DISCOVERY=1 to enable).");
  }

  MonitorContext monitor{.running = shared.running,
                         .detection_enabled = shared.detection_enabled,
                         .games = shared.games,
                         .metrics = shared.metrics,
                         .send = daemon_requester(shared.socket_path, o.system_socket_path),
                         .runner = o.runner,
                         .blocking = o.blocking,
                         .proc_root = o.proc_root};
  // A detached coroutine that throws has its exception logged under this name instead of reaching
  // run_desktop.
  asio::co_spawn(executor, run_monitor(std::move(monitor)), base::log_escaped_exception(log, "monitor loop"));
  asio::co_spawn(executor,
                 run_game_watch(shared.games, shared.running, shared.detection_enabled,
                                GameWatchOptions{.socket_path = shared.socket_path, .system_path = o.system_socket_path}),
                 base::log_escaped_exception(log, "game watch"));

  // The HTTP handler keeps this shared_ptr, so the context outlives every request it serves.
  auto api = std::make_shared<ApiContext>(ApiContext{
      .shared = shared,
      .system_socket_path = o.system_socket_path,
      .start_prober = start_one_prober,
      .port = o.listen.port()});
  HttpServerOptions http = o.http;
  // Peers are filtered by looking up the connecting socket's uid under the net proc root against
  // our own uid.
  http.peers = PeerFilter{.proc_root = o.net_proc_root, .own_uid = o.uid};
  asio::co_spawn(executor,
                 serve_http(std::move(*acceptor), shared.running,
                            [api](std::string request) { return respond(*api, std::move(request)); }, std::move(http)),
                 base::log_escaped_exception(log, "HTTP server"));
  // on_serving is called only after every task has been spawned.
  if (o.on_serving) o.on_serving(shared);

  log->info("Opening interface: {}", url);
  // The window program is waited for on a blocking worker, which no cancellation reaches, so
  // the two ways to end (the window program ends, or SIGINT) each fire one shared timer
  // instead of racing as awaitables that would both have to finish.
  auto ended = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // A false result from the window program leaves the desktop serving.
  if (o.window) {
    asio::co_spawn(
        executor,
        [window = o.window, url, ended]() -> asio::awaitable<void> {
          // Without a window program the desktop serves until SIGINT.
          if (co_await window(url)) ended->cancel();
        },
        base::log_escaped_exception(log, "window"));
  }
  asio::signal_set signals(executor, SIGINT);
  // The handler also runs when the wait is cancelled, which then cancels a timer no one waits on.
  signals.async_wait([ended](const asio::error_code&, int) { ended->cancel(); });
  (void)co_await ended->async_wait(kNoThrow);
  // Ends the SIGINT wait when the window program ended first.
  signals.cancel();

  // The flag is cleared before returning, and the exit code is success for both ways to end.
  shared.running->store(false);
  co_return EXIT_SUCCESS;
}

}  // namespace kestrune::desktop
