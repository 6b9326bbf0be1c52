/*
 * Checks whether this machine can run the tunnel and reports one line per check. run_doctor first
 * runs local checks in a fixed order: the TUN device, the iptables tables and cgroup match,
 * cgroup2, systemd-resolved, resolvectl and a ping to the daemon. It then finds the relays from
 * the environment or a DNS TXT record, probes both relays at once and judges their clock offset.
 * Each result is a Check with a mark, a text, a fix or skip reason, and a needed flag.
 * render_checks prints the checks, and doctor_exit_status reduces them to 0 or 1.
 */
#include "cli/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "cli/daemon_link.h"
#include "cli/status.h"
#include "client/relay_probe.h"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Mark = Check::Mark;

constexpr long kCgroup2Magic = 0x63677270;
constexpr std::string_view kNeedsRoot = "needs root; run: sudo kestrune doctor";

// needed=false marks a check whose failure is reported but leaves the exit status alone.
Check pass(std::string text, bool needed = true) { return {Mark::Pass, std::move(text), {}, needed}; }
Check fail(std::string text, std::string fix, bool needed = true) {
  return {Mark::Fail, std::move(text), std::move(fix), needed};
}
Check skip(std::string text, std::string_view reason, bool needed = true) {
  return {Mark::Skip, std::move(text), std::string(reason), needed};
}

// The commands' own complaints on standard error ("System has not been booted with systemd")
// would break the one line per check; their exit status and output say enough.
class QuietStderr {
 public:
  // The original stderr is saved first. It is replaced by /dev/null only when both the saved copy
  // and /dev/null are open, so a failed dup leaves stderr as it was.
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  // Copying is deleted because two copies would restore and close the same saved descriptor twice.
  ~QuietStderr() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// The redirection lasts exactly for the runner call and is undone when quiet leaves scope, also on
// an exception.
tl::expected<base::CommandResult, std::string> run_quietly(base::CommandRunner& runner,
                                                           const std::vector<std::string>& argv) {
  const QuietStderr quiet;
  return runner.run(argv);
}

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// A permission error for a non-root user is a skip, because only root is expected to open the
// device; for root, the same error reaches the last fail. ENOENT, ENODEV or ENXIO mean no driver
// stands behind the node.
Check check_tun(const DoctorOptions& o) {
  const std::string path = o.tun_device.string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return pass(fmt::format("TUN device {} opens", path));
  }
  const int error = errno;
  if ((error == EACCES || error == EPERM) && !o.is_root) return skip(fmt::format("TUN device {}", path), kNeedsRoot);
  if (error == ENOENT || error == ENODEV || error == ENXIO) {
    return fail(fmt::format("TUN device {} cannot be opened ({})", path, system_text(error)),
                "Load the TUN driver with: sudo modprobe tun.");
  }
  return fail(fmt::format("TUN device {} cannot be opened ({})", path, system_text(error)),
              "Let the daemon's user open /dev/net/tun, as a kernel with TUN support does for root.");
}

// Lists the OUTPUT chain only to see whether the table works; the rules themselves are ignored. A
// runner error (iptables could not be started) and a non-zero exit get different fixes.
Check check_table(const DoctorOptions& o, const char* table) {
  const std::string text = fmt::format("iptables {} table", table);
  if (!o.is_root) return skip(text, kNeedsRoot);
  const auto result = run_quietly(*o.runner, {"iptables", "-t", table, "-S", "OUTPUT"});
  if (!result) return fail(text + " (iptables cannot be run)", "Install iptables: sudo apt install iptables.");
  if (result->exit_status != 0) {
    return fail(fmt::format("{} is not usable", text),
                fmt::format("Use a kernel with the iptables {} table (netfilter and nf_tables or ip_tables).", table));
  }
  return pass(text + " usable");
}

// This check is not gated on root. The match counts as present only if the help output contains
// its options header.
Check check_cgroup_match(const DoctorOptions& o) {
  const auto result = run_quietly(*o.runner, {"iptables", "-m", "cgroup", "--help"});
  if (!result) return fail("iptables cgroup match (iptables cannot be run)", "Install iptables: sudo apt install iptables.");
  if (result->output.find("cgroup match options") == std::string::npos) {
    return fail("iptables cgroup match missing", "Install an iptables that has the cgroup match (Debian's iptables does).");
  }
  return pass("iptables cgroup match present");
}

// A failed statfs, for example on a missing path, is reported the same way as a mount of another
// type.
Check check_cgroup2(const DoctorOptions& o) {
  const std::string path = o.cgroup_root.string();
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kCgroup2Magic) {
    return pass(fmt::format("{} is a cgroup2 mount", path));
  }
  return fail(fmt::format("{} is not a cgroup2 mount", path),
              "Boot with the unified cgroup hierarchy (systemd.unified_cgroup_hierarchy=1), which current systemd uses by default.");
}

Check check_resolved(const DoctorOptions& o) {
  const auto result = run_quietly(*o.runner, {"systemctl", "is-active", "systemd-resolved"});
  // The output is trimmed first, so "active\n" passes. Any other state, or a runner error, fails
  // without affecting the exit status.
  if (result && client::trim_space(result->output) == "active") return pass("systemd-resolved is running", false);
  return fail("systemd-resolved is not running; the DNS switch cannot work",
              "Install and start it: sudo apt install systemd-resolved.", false);
}

// search_path from the options wins over $PATH, which wins over a fixed default. Empty entries are
// skipped: for "/a::/b" only /a and /b are tried. The search stops at the first directory holding
// an executable of that name.
bool on_path(const DoctorOptions& o, std::string_view program) {
  const char* env = std::getenv("PATH");
  const std::string path = o.search_path ? *o.search_path : env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

Check check_resolvectl(const DoctorOptions& o) {
  if (on_path(o, "resolvectl")) return pass("resolvectl present", false);
  return fail("resolvectl missing; the DNS switch cannot work", "Install systemd-resolved, which brings resolvectl.", false);
}

// Only a PONG message counts as an answer, and the line then tells whether the daemon runs as
// root. Other replies get a restart fix; failures reuse the daemon link's wording.
asio::awaitable<Check> check_daemon(const DoctorOptions& o) {
  auto answer = co_await ask_daemon({control::IpcRequest::Ping{}}, o.socket_path, o.system_socket_path, o.daemon_timeout);
  if (answer && answer->reply.message == "PONG") {
    co_return pass(fmt::format("daemon answers at {} ({})", printable(answer->socket.string(), 256),
                               answer->reply.is_root ? "root" : "not root"));
  }
  if (answer) co_return fail("the daemon's socket answers, but not PONG", "Restart the daemon: sudo systemctl restart kestrune-daemon.");
  co_return fail(describe(answer.error()), remedy(answer.error()));
}

// RELAY_SERVER_A takes precedence over RELAY_SERVER. A value with a comma counts as set without
// being parsed; a single value must parse as a socket address.
bool endpoints_from_environment(const client::TunnelEnvironment& env) {
  const auto& a = env.relay_server_a ? env.relay_server_a : env.relay_server;
  if (!a) return false;
  if (a->find(',') != std::string::npos) return true;
  return base::parse_socket_address(*a).has_value();
}

bool key_from_environment(const client::TunnelEnvironment& env) {
  return env.relay_public_key && client::decode_key_text(*env.relay_public_key, true).has_value();
}

// Converts nanoseconds to milliseconds with one decimal: 12,345,678 ns gives "12.3 ms".
std::string milliseconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.1f} ms", static_cast<double>(d.count()) / 1e6);
}

// The Socket kind falls through to the probe's own error text with a generic network fix.
Check relay_check(char route, const base::SocketAddress& address,
                  const tl::expected<client::RelayProbeResult, client::RelayProbeError>& probe) {
  const std::string where = fmt::format("relay {} {}", route, address);
  if (probe) return pass(fmt::format("{} answers the handshake in {}", where, milliseconds(probe->round_trip)));
  switch (probe.error().kind) {
    case client::RelayProbeError::Kind::Refused:
      return fail(where + ": nothing listens there",
                  fmt::format("Check RELAY_SERVER_{} and that the relay runs on that port.", route));
    case client::RelayProbeError::Kind::Silent:
      return fail(where + ": no handshake answer with the configured key",
                  "Check that RELAY_PUBLIC_KEY is the key the relay prints at start and that UDP to the relay is not blocked.");
    case client::RelayProbeError::Kind::Socket:
      break;
  }
  return fail(fmt::format("{}: {}", where, client::to_string(probe.error())), "Check this machine's network connection.");
}

// Formats microseconds with an explicit sign: -2500 gives "-2.5 ms".
std::string signed_ms(std::int64_t us) { return fmt::format("{:+.1f} ms", static_cast<double>(us) / 1000.0); }

}  // namespace

// Reads KEY=VALUE lines. Blank lines, lines starting with #, and lines without = are skipped. Name
// and value are trimmed and one pair of matching quotes is removed, so RELAY_PUBLIC_KEY = "abc"
// yields abc. Unknown names are ignored, and a later line overrides an earlier one. Field by
// field, the process environment wins over the file.
client::TunnelEnvironment merge_tunnel_environment(std::string_view text, const client::TunnelEnvironment& process) {
  client::TunnelEnvironment file;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    auto line = client::trim_space(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const auto name = client::trim_space(line.substr(0, equals));
    auto value = client::trim_space(line.substr(equals + 1));
    // Both ends must be the same quote and the value at least two characters long, so a lone quote
    // or 'x" stays as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "RELAY_SERVER_A") file.relay_server_a = std::string(value);
    if (name == "RELAY_SERVER") file.relay_server = std::string(value);
    if (name == "RELAY_SERVER_B") file.relay_server_b = std::string(value);
    if (name == "RELAY_PUBLIC_KEY") file.relay_public_key = std::string(value);
  }
  const auto pick = [](const std::optional<std::string>& mine, const std::optional<std::string>& theirs) {
    return mine ? mine : theirs;
  };
  return client::TunnelEnvironment{pick(process.relay_server_a, file.relay_server_a),
                                   pick(process.relay_server, file.relay_server),
                                   pick(process.relay_server_b, file.relay_server_b),
                                   pick(process.relay_public_key, file.relay_public_key)};
}

asio::awaitable<std::vector<Check>> run_doctor(DoctorOptions o) {
  if (!o.runner) o.runner = base::system_command_runner();
  std::vector<Check> checks;
  checks.push_back(check_tun(o));
  checks.push_back(check_table(o, "mangle"));
  checks.push_back(check_table(o, "nat"));
  checks.push_back(check_cgroup_match(o));
  checks.push_back(check_cgroup2(o));
  checks.push_back(check_resolved(o));
  checks.push_back(check_resolvectl(o));
  checks.push_back(co_await check_daemon(o));

  // The TXT record is looked up only when the environment lacks usable endpoints or a decodable
  // key. Its check then needs both nodes= and key= in the record, and a failure there counts as
  // needed.
  const bool discovery = !endpoints_from_environment(o.tunnel) || !key_from_environment(o.tunnel);
  const std::string record = client::relays_record_name(o.discovery);
  if (discovery) {
    auto txt = co_await client::lookup_txt(record, o.discovery.lookup);
    if (txt && client::nodes_of_record(*txt) && client::key_text_of_record(*txt)) {
      checks.push_back(pass(fmt::format("relays TXT record {} resolves", printable(record, 253))));
    } else {
      checks.push_back(fail(fmt::format("relays TXT record {} does not resolve to nodes= and key=", printable(record, 253)),
                            "Set RELAY_SERVER_A, RELAY_SERVER_B and RELAY_PUBLIC_KEY for the daemon, or let DNS over UDP reach the public resolvers."));
    }
  } else {
    checks.push_back(skip("relays TXT record", "not used: the relays and their key are set in the environment", false));
  }

  // Without a key no probe is possible, so the list ends here with no relay or clock lines, and
  // the needed failure makes the exit status 1.
  const auto endpoints = co_await client::select_relay_endpoints(o.tunnel, o.discovery);
  const auto key = co_await client::relay_public_key(o.tunnel, o.discovery);
  if (!key) {
    checks.push_back(fail("no relay key configured", "Set RELAY_PUBLIC_KEY to the key the relay prints at start."));
    co_return checks;
  }
  // operator&& runs both probes at once and waits for both, so the total wait is that of the
  // slower probe rather than the sum.
  auto [a, b] = co_await (client::probe_relay(endpoints.a, *key, o.probe_attempts, o.probe_timeout) &&
                          client::probe_relay(endpoints.b, *key, o.probe_attempts, o.probe_timeout));
  checks.push_back(relay_check('A', endpoints.a, a));
  checks.push_back(relay_check('B', endpoints.b, b));

  std::vector<std::string> offsets;
  std::int64_t worst = 0;
  // Relays that failed or reported no offset are left out; worst keeps the largest absolute offset
  // in microseconds.
  for (const auto& [route, probe] : {std::pair{'A', &a}, std::pair{'B', &b}}) {
    if (!*probe || !(*probe)->clock_offset_us) continue;
    const auto offset = *(*probe)->clock_offset_us;
    offsets.push_back(fmt::format("{} (relay {})", signed_ms(offset), route));
    worst = std::max(worst, offset < 0 ? -offset : offset);
  }
  // The limit is one second. Offsets of +0.3 s and -1.2 s give worst = 1,200,000 us, which
  // produces a failed check that is not needed.
  if (offsets.empty()) {
    checks.push_back(skip("clock offset from the relays", "no relay answered", false));
  } else if (worst < 1'000'000) {
    checks.push_back(pass(fmt::format("clock offset from the relays: {}", fmt::join(offsets, ", ")), false));
  } else {
    // The tunnel corrects its time stamps by the offset it measures, so this does not stop a game.
    checks.push_back(fail(fmt::format("clock offset from the relays: {}", fmt::join(offsets, ", ")),
                          "Let the clock follow network time: sudo timedatectl set-ntp true.", false));
  }
  co_return checks;
}

// A pass line shows only its text. A fail adds its fix after a full stop, and a skip adds its
// reason after a colon.
std::string render_checks(const std::vector<Check>& checks) {
  std::string out;
  for (const auto& c : checks) {
    switch (c.mark) {
      case Mark::Pass:
        out += fmt::format("✓ {}\n", c.text);
        break;
      case Mark::Fail:
        out += fmt::format("✗ {}. {}\n", c.text, c.fix);
        break;
      case Mark::Skip:
        out += fmt::format("· {}: {}\n", c.text, c.fix);
        break;
    }
  }
  return out;
}

// Only a failed needed check gives 1; skips and failures that are not needed leave the status at
// 0.
int doctor_exit_status(const std::vector<Check>& checks) {
  for (const auto& c : checks) {
    if (c.needed && c.mark == Mark::Fail) return 1;
  }
  return 0;
}

}  // namespace kestrune::cli
