/*
 * Turns the daemon's built-in Nameshield DNS server on and off and points the system's DNS at it.
 * enable_dns refuses when another server or a local resolver is already present, binds the server
 * socket, starts the server as a DnsServerTask, points the default-route link at it through
 * resolvectl, and adds an iptables NAT rule that sends UDP port 53 traffic from non-root users to
 * the server's port. Each system change is written to the recovery journal before it is made.
 * disable_dns stops the task, restores the saved link settings and removes the rule, moving any
 * undo that failed into the failed journal so it can be retried. Without root, enable_dns still
 * runs its refusal checks but then only sets dns_active.
 */
#include "daemon/dns_redirect.h"

#include <sstream>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/asio_address.h"
#include "base/cloexec.h"
#include "base/log.h"
#include "base/task_errors.h"
#include "daemon/recovery.h"
#include "daemon/state.h"
#include "nameshield/resolver.h"

namespace kestrune::daemon {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_daemon::dns");
  return l;
}

// Splits on whatever whitespace stream extraction skips; empty or all-blank text gives an empty
// vector.
std::vector<std::string> split_ws(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string token; in >> token;) out.push_back(std::move(token));
  return out;
}

// Text made only of these whitespace characters returns an empty string rather than a
// one-character slice.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// A command that fails to run yields empty output, so callers treat it as one that printed
// nothing; for example, a failing pgrep counts as no process found.
std::string output_of(DaemonState& state, const Command& argv) {
  auto result = state.runner->run(argv);
  return result ? std::move(result->output) : std::string();
}

// The command's result is discarded; the caller goes on whether it succeeded or not.
void run(DaemonState& state, const Command& argv) { (void)state.runner->run(argv); }


// With no values, one empty argument is appended, so the command always carries a value after the
// interface, e.g. {"resolvectl", "dns", "eth0", ""}.
Command resolvectl_with(std::string setting, const std::string& interface, const std::vector<std::string>& values) {
  Command argv{"resolvectl", std::move(setting), interface};
  if (values.empty()) {
    argv.emplace_back();
  } else {
    argv.insert(argv.end(), values.begin(), values.end());
  }
  return argv;
}

// The add and remove forms share every match argument, so a delete names exactly the rule an
// insert made. "-I" with position "1" puts the rule first in OUTPUT, and "! --uid-owner 0" leaves
// root-owned traffic unredirected.
Command redirect_command(const char* op, const char* position, std::uint16_t port) {
  Command argv{"iptables", "-t", "nat", op, "OUTPUT"};
  if (position) argv.emplace_back(position);
  for (const char* a : {"-p", "udp", "--dport", "53", "-m", "owner", "!", "--uid-owner", "0", "-j", "REDIRECT",
                        "--to-ports"}) {
    argv.emplace_back(a);
  }
  argv.push_back(std::to_string(port));
  return argv;
}

// A separate Nameshield server of the system's own, as a process or as a service.
bool separate_server_running(DaemonState& state) {
  // pgrep -x matches the exact process name and prints a pid when one is found; only when it
  // prints nothing is the service state asked for.
  if (!trim(output_of(state, {"pgrep", "-x", "smartdns"})).empty()) return true;
  return trim(output_of(state, {"systemctl", "is-active", "smartdns"})) == "active";
}

// The log line is in English, while the returned text is the user-facing message.
tl::unexpected<std::string> refuse(const std::string& reason) {
  log()->warn("Built-in Nameshield not enabled: {}", reason);
  return tl::unexpected(fmt::format("Nameshield integrado não ativado: {}.", reason));
}

}  // namespace

// Inserted at position 1 so it runs ahead of any other OUTPUT NAT rule.
Command redirect_add_command(std::uint16_t forwarder_port) { return redirect_command("-I", "1", forwarder_port); }
Command redirect_remove_command(std::uint16_t forwarder_port) { return redirect_command("-D", nullptr, forwarder_port); }
Command restore_servers_command(const SavedLinkDns& saved) { return resolvectl_with("dns", saved.interface, saved.dns); }
Command restore_domains_command(const SavedLinkDns& saved) {
  return resolvectl_with("domain", saved.interface, saved.domains);
}

std::optional<std::string> find_local_resolver(std::string_view resolv_conf) {
  std::istringstream lines{std::string(resolv_conf)};
  for (std::string line; std::getline(lines, line);) {
    const auto trimmed = trim(line);
    // Trimmed first, so indented comment lines are skipped too.
    if (trimmed.starts_with('#') || trimmed.starts_with(';')) continue;
    const auto tokens = split_ws(trimmed);
    if (tokens.size() < 2 || tokens[0] != "nameserver") continue;
    asio::error_code ec;
    const auto address = asio::ip::make_address(tokens[1], ec);
    if (ec) continue;
    if (address.is_v4()) {
      const auto v4 = address.to_v4();
      // Shifting by 24 leaves the first octet, so any 127.x.y.z address matches.
      if ((v4.to_uint() >> 24) == 127 && v4 != asio::ip::make_address_v4("127.0.0.53")) return v4.to_string();
    } else if (address.to_v6() == asio::ip::address_v6::loopback()) {
      return address.to_string();
    }
  }
  return std::nullopt;
}

std::optional<std::string> default_route_device(std::string_view ip_route_output) {
  const auto tokens = split_ws(ip_route_output);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == "dev") return tokens[i + 1];
  }
  return std::nullopt;
}

std::vector<std::string> resolvectl_values(std::string_view output) {
  const auto colon = output.find(": ");
  if (colon == std::string_view::npos) return {};
  return split_ws(output.substr(colon + 2));
}

// done_ holds at most one message, which the completion handler sends when the server coroutine
// ends.
DnsServerTask::DnsServerTask(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), done_(ex, 1) {}

// The completion handler captures the task, keeping it alive until the server coroutine finishes.
// It runs on every ending, normal, thrown or cancelled, logs any exception and signals done_;
// try_send never blocks.
std::shared_ptr<DnsServerTask> DnsServerTask::start(const asio::any_io_executor& ex, nameshield::DnsServer server) {
  auto task = std::shared_ptr<DnsServerTask>(new DnsServerTask(ex));
  // The server is moved into the coroutine's parameter, so it lives in the coroutine frame for as
  // long as it runs.
  auto run = [](nameshield::DnsServer s) -> asio::awaitable<void> { co_await s.run(); };
  asio::co_spawn(task->strand_, run(std::move(server)),
                 asio::bind_cancellation_slot(task->signal_.slot(), [task](std::exception_ptr e) {
                   static const auto log_escaped = base::log_escaped_exception(log(), "Nameshield task failed");
                   log_escaped(e);
                   task->done_.try_send(asio::error_code{}, true);
                 }));
  return task;
}

// Returns only once the completion handler has signalled done_; as_tuple keeps a channel error
// from throwing out of stop.
asio::awaitable<void> DnsServerTask::stop() {
  // The signal belongs to the task's strand; emitting it from any other thread would race.
  asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  (void)co_await done_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

// When DNS is already active this succeeds at once, without repeating any checks or changes.
asio::awaitable<tl::expected<void, std::string>> enable_dns(std::shared_ptr<DaemonState> shared) {
  auto& state = *shared;
  if (state.dns_active.load()) co_return tl::expected<void, std::string>{};

  // Both refusals happen before anything is bound or changed, so a refused call leaves the system
  // as it was.
  if (separate_server_running(state)) co_return refuse("Nameshield já está em execução neste sistema");
  if (auto local = find_local_resolver(output_of(state, {"cat", "/etc/resolv.conf"}))) {
    co_return refuse(fmt::format("o sistema já usa um resolvedor DNS local ({})", *local));
  }

  // Without root, no server is started and nothing on the system changes; only the flag is set.
  if (!state.is_root) {
    log()->warn("Not running as root/admin: cannot configure DNS");
    state.dns_active.store(true);
    co_return tl::expected<void, std::string>{};
  }

  // Read the upstreams now, while the system's resolver still names the real servers.
  auto resolver = nameshield::Resolver::create();
  const auto address = state.nameshield_addr;
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  const auto endpoint = base::to_endpoint(address);
  asio::error_code ec;
  // The socket is opened close-on-exec and then bound; if either fails, the error is returned with
  // dns_active still false and no system change made.
  ec = base::open_cloexec(socket, endpoint.protocol());
  if (!ec) socket.bind(endpoint, ec);
  if (ec) {
    log()->warn("Failed to bind Nameshield on {}: {}", address, ec.message());
    co_return tl::unexpected(fmt::format("Não foi possível iniciar o Nameshield em {}: {}", address, ec.message()));
  }
  // Stored under the lock so disable_dns can take the task out and stop it.
  auto task = DnsServerTask::start(ex, nameshield::DnsServer(std::move(socket), std::move(resolver)));
  {
    auto slot = co_await state.dns_server_task.lock();
    *slot = std::move(task);
  }

  const auto forwarder = fmt::format("{}", address);
  // When no default-route device is found, the link settings are left alone but the redirect rule
  // is still added.
  if (auto interface = default_route_device(output_of(state, {"ip", "route", "show", "default"}))) {
    SavedLinkDns saved{
        .interface = *interface,
        .dns = resolvectl_values(output_of(state, {"resolvectl", "dns", *interface})),
        .domains = resolvectl_values(output_of(state, {"resolvectl", "domain", *interface})),
    };
    // After a restore that failed, the link still shows the forwarder: the settings to go back
    // to are the ones saved before it.
    if (state.recovery && state.recovery->has_failed()) {
      const auto earlier = state.recovery->failed().saved_link_dns;
      if (earlier && earlier->interface == *interface) {
        saved = *earlier;
        // The earlier settings are now carried by this call's journal entry, so the failed entry
        // is dropped.
        journal_failed(state, [](RecoveryRecord& r) { r.saved_link_dns.reset(); });
      }
    }
    // On record before anything changes, so a crash in between still restores the link.
    journal(state, [&](RecoveryRecord& r) { r.saved_link_dns = saved; });
    log()->info("Configuring resolvectl for interface {} to {}", *interface, forwarder);
    // "~." as the link's domain sends lookups for every domain to this link.
    run(state, {"resolvectl", "dns", *interface, forwarder});
    run(state, {"resolvectl", "domain", *interface, "~."});
    // Kept in the state so disable_dns knows what to restore.
    auto slot = co_await state.saved_link_dns.lock();
    *slot = std::move(saved);
  }

  // Journaled before the rule exists, so recovery after a crash still knows which port's rule to
  // remove.
  journal(state, [&](RecoveryRecord& r) { r.dns_redirect_port = address.port; });
  run(state, redirect_add_command(address.port));
  state.dns_active.store(true);
  log()->info("System DNS redirected to Kestrune Nameshield");
  co_return tl::expected<void, std::string>{};
}

// The task is exchanged out under the lock so a concurrent call finds nullptr; stopping is awaited
// after the lock is released.
asio::awaitable<void> disable_dns(std::shared_ptr<DaemonState> shared) {
  auto& state = *shared;
  std::shared_ptr<DnsServerTask> task;
  {
    auto slot = co_await state.dns_server_task.lock();
    task = std::exchange(*slot, nullptr);
  }
  if (task) co_await task->stop();

  // Without root there are no link settings or rule to undo.
  if (!state.is_root) {
    state.dns_active.store(false);
    co_return;
  }

  {
    auto slot = co_await state.saved_link_dns.lock();
    // Exchanged out so the saved settings are used once. The journal entry is cleared either way;
    // a failed restore moves it to the failed journal, which execute_request retries before every
    // request.
    if (auto saved = std::exchange(*slot, std::nullopt)) {
      log()->info("Restoring resolvectl settings for interface {}", saved->interface);
      const bool restored = restore_link_dns(*state.runner, *saved);
      journal(state, [](RecoveryRecord& r) { r.saved_link_dns.reset(); });
      if (!restored) journal_failed(state, [&](RecoveryRecord& r) { r.saved_link_dns = *saved; });
    }
  }

  // Removal is tried on every root disable, whether or not enable_dns added the rule, using the
  // current nameshield_addr port.
  const auto port = state.nameshield_addr.port;
  const bool removed = remove_dns_redirect(*state.runner, port);
  journal(state, [](RecoveryRecord& r) { r.dns_redirect_port.reset(); });
  if (!removed) journal_failed(state, [port](RecoveryRecord& r) { r.dns_redirect_port = port; });
  // Cleared even when a restore or the removal failed; what failed remains in the failed journal.
  state.dns_active.store(false);
  log()->info("System DNS restored to default ISP/gateway");
}

}  // namespace kestrune::daemon
