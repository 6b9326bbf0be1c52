/*
 * Keeps a JSON record of the system changes the daemon makes (port and cgroup rules, moved
 * processes, host routes, policy routing, flow pinning, the DNS redirect and saved link DNS) so
 * that they can be undone after a crash. RecoveryJournal holds a live record and a record of undo
 * steps that failed, both under one mutex, and rewrites the file after every change; the file is
 * removed when both are empty. At start, start_recovery_journal undoes whatever an earlier daemon
 * left in the file, then seeds the new journal with what still fails. retry_failed_undo later
 * retries those steps, skipping what is in use again; run_cleanup_command does the same undo for
 * the service's stop step.
 */
#include "daemon/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_limiter.h"
#include "client/interceptor.h"
#include "daemon/dns_redirect.h"
#include "daemon/steering.h"

namespace kestrune::daemon {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_daemon::recovery");
  return l;
}

// Written next to the target and renamed over it, so a reader never sees half a record.
bool write_private_file(const fs::path& file, const std::string& content) {
  // Errors are ignored here: if the directory cannot be made, the open below fails and the
  // function returns false.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  // The temporary name sits in the same directory, so the rename below replaces the target in one
  // step.
  const auto tmp = fs::path(file.native() + ".tmp");
  // O_NOFOLLOW refuses a symlink planted at the temporary path, and O_TRUNC drops a stale file
  // left by an earlier failed write.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The mode passed to open applies only when the file is created; fchmod also covers a temporary
  // file that already existed.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  // Loops over short writes and retries on EINTR; a zero-byte write or any other error stops it
  // with ok false.
  while (ok && done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // fsync runs even when a write failed, and the data must reach the disk before the rename makes
  // it the record.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), file.c_str()) == 0;
  // On any failure the temporary file is removed and the previous record stays as it was.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// What to undo when the file exists but cannot be read: the removals that need no recorded
// values. Port rules, moved processes and saved link settings are then unknown.
RecoveryRecord unreadable_record() {
  // Ports, moved, routes and saved_link_dns stay empty, since their values exist only in the file
  // that cannot be read.
  RecoveryRecord r;
  r.policy_routing = true;
  r.cgroup = true;
  r.cgroup_root = std::string(kCgroupRoot);
  r.dns_redirect_port = nameshield::kDefaultPort;
  r.flow_pinning = true;
  return r;
}

// A number read back from the file is used in a command only when it is a port.
std::uint16_t checked_port(std::int64_t port) {
  // The exception reaches decode_recovery_record or decode_recovery_file, so the whole file counts
  // as unreadable: 70000 or -1 throws, 27015 passes.
  if (port < 0 || port > 65535) throw std::out_of_range("port " + std::to_string(port));
  return static_cast<std::uint16_t>(port);
}

}  // namespace

// Relies on the defaulted operator==, so every field, optional ones included, must be at its
// default.
bool RecoveryRecord::empty() const { return *this == RecoveryRecord{}; }

// A union of the two: flags are or-ed and sets joined; a pid already in into.moved keeps its path,
// cgroup_root is taken only when into has none, and the optional fields of more win when they are
// set.
void merge_record(RecoveryRecord& into, const RecoveryRecord& more) {
  into.policy_routing = into.policy_routing || more.policy_routing;
  into.flow_pinning = into.flow_pinning || more.flow_pinning;
  into.ports.insert(more.ports.begin(), more.ports.end());
  if (more.cgroup) {
    into.cgroup = true;
    if (into.cgroup_root.empty()) into.cgroup_root = more.cgroup_root;
  }
  into.moved.insert(more.moved.begin(), more.moved.end());
  into.routes.insert(more.routes.begin(), more.routes.end());
  if (more.dns_redirect_port) into.dns_redirect_port = more.dns_redirect_port;
  if (more.saved_link_dns) into.saved_link_dns = more.saved_link_dns;
}

namespace {

// The optional fields are written only when set; record_of reads any absent key back as its
// default.
json record_json(const RecoveryRecord& r) {
  json j = json::object();
  j["policy_routing"] = r.policy_routing;
  j["ports"] = r.ports;
  j["cgroup"] = r.cgroup;
  j["cgroup_root"] = r.cgroup_root;
  json moved = json::object();
  // JSON object keys are strings, so pids are written in decimal and parsed back with stoull in
  // record_of.
  for (const auto& [pid, path] : r.moved) moved[std::to_string(pid)] = path;
  j["moved"] = std::move(moved);
  j["routes"] = r.routes;
  if (r.flow_pinning) j["flow_pinning"] = true;
  if (r.dns_redirect_port) j["dns_redirect_port"] = *r.dns_redirect_port;
  if (r.saved_link_dns) {
    j["saved_link_dns"] = {{"interface", r.saved_link_dns->interface},
                           {"dns", r.saved_link_dns->dns},
                           {"domains", r.saved_link_dns->domains}};
  }
  return j;
}

// Absent keys give defaults; a value of the wrong type makes nlohmann throw, which the decode
// functions turn into an error.
RecoveryRecord record_of(const json& j) {
  RecoveryRecord r;
  r.policy_routing = j.value("policy_routing", false);
  for (const auto port : j.value("ports", std::vector<std::int64_t>{})) r.ports.insert(checked_port(port));
  r.cgroup = j.value("cgroup", false);
  r.cgroup_root = j.value("cgroup_root", std::string());
  const auto moved = j.value("moved", json::object());
  for (const auto& [pid, path] : moved.items()) {
    // stoull throws on a key that is not a number; "-1" becomes the largest 64-bit value and is
    // rejected by the check that follows.
    const auto id = std::stoull(pid);
    if (id > UINT32_MAX) throw std::out_of_range("process id " + pid);
    r.moved.emplace(static_cast<std::uint32_t>(id), path.get<std::string>());
  }
  r.routes = j.value("routes", std::set<std::string>{});
  r.flow_pinning = j.value("flow_pinning", false);
  if (j.contains("dns_redirect_port")) r.dns_redirect_port = checked_port(j.at("dns_redirect_port").get<std::int64_t>());
  if (j.contains("saved_link_dns")) {
    const auto& s = j.at("saved_link_dns");
    // Inside saved_link_dns all three keys are required: at() throws when one is missing.
    r.saved_link_dns = SavedLinkDns{.interface = s.at("interface").get<std::string>(),
                                    .dns = s.at("dns").get<std::vector<std::string>>(),
                                    .domains = s.at("domains").get<std::vector<std::string>>()};
  }
  return r;
}

}  // namespace

std::string encode_recovery_record(const RecoveryRecord& r) { return record_json(r).dump() + "\n"; }

// Any exception from parsing or from record_of becomes the error text.
tl::expected<RecoveryRecord, std::string> decode_recovery_record(std::string_view text) {
  try {
    return record_of(json::parse(text));
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// The live record's keys sit at the top level; undo_failed is nested only when it holds something.
std::string encode_recovery_file(const RecoveryFile& file) {
  json j = record_json(file.live);
  if (!file.undo_failed.empty()) j["undo_failed"] = record_json(file.undo_failed);
  return j.dump() + "\n";
}

// A file without undo_failed decodes with an empty failed record.
tl::expected<RecoveryFile, std::string> decode_recovery_file(std::string_view text) {
  try {
    const auto j = json::parse(text);
    RecoveryFile file{.live = record_of(j), .undo_failed = {}};
    if (j.contains("undo_failed")) file.undo_failed = record_of(j.at("undo_failed"));
    return file;
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

fs::path default_recovery_file() { return "/run/kestrune/daemon-state.json"; }

// The change and the rewrite happen under one lock, so writes never interleave and the file holds
// the latest record; a failed write is only logged and the record in memory still changes.
void RecoveryJournal::update(const std::function<void(RecoveryRecord&)>& change) {
  std::lock_guard lock(mutex_);
  change(record_);
  write_locked();
}

RecoveryRecord RecoveryJournal::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

// has_failed_ mirrors the failed record so retry_failed_undo can check it without taking the
// mutex.
void RecoveryJournal::update_failed(const std::function<void(RecoveryRecord&)>& change) {
  std::lock_guard lock(mutex_);
  change(failed_);
  has_failed_.store(!failed_.empty());
  write_locked();
}

RecoveryRecord RecoveryJournal::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

// Called with mutex_ held. No file means nothing to undo: undo_leftovers returns early when the
// file cannot be opened.
void RecoveryJournal::write_locked() {
  if (record_.empty() && failed_.empty()) {
    std::error_code ec;
    fs::remove(file_, ec);
    return;
  }
  if (!write_private_file(file_, encode_recovery_file({.live = record_, .undo_failed = failed_}))) {
    log()->warn("Cannot write the state file {}: {}", file_.string(), std::system_category().message(errno));
  }
}

namespace {

// An empty argument is shown as '', so {"resolvectl", "dns", "eth0", ""} logs as resolvectl dns
// eth0 ''.
std::string command_text(const Command& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a.empty() ? std::string("''") : a;
  }
  return out;
}

// Undo steps run again after every request while they fail; the log must not grow with them.
base::LogLimiter& undo_errors() {
  static base::LogLimiter limiter("undo step failed");
  return limiter;
}

// True only when the command ran and exited with status 0.
bool exited_zero(const tl::expected<base::CommandResult, std::string>& r) { return r && r->exit_status == 0; }

// True when the command ran, whatever its exit status, and printed only whitespace; a command that
// could not run gives false.
bool ran_with_empty_output(const tl::expected<base::CommandResult, std::string>& r) {
  return r && r->output.find_first_not_of(" \t\r\n") == std::string::npos;
}

void report_failure(const Command& argv, const tl::expected<base::CommandResult, std::string>& r) {
  const auto why = r ? fmt::format("exit status {}", r->exit_status) : fmt::format("cannot run: {}", r.error());
  undo_errors().log(*log(), spdlog::level::err, "Undo failed ({}): {}; kept in the state file and tried again later",
                    why, command_text(argv));
}

// An iptables rule is gone when -D removed it or -C no longer finds it: exit status 1, or 2
// when iptables cannot even load one of its matches (a kernel without connection tracking).
bool remove_iptables_rule(base::CommandRunner& runner, const Command& remove) {
  // Every "-D" element is swapped for "-C"; a check that also fails another way reports the
  // delete's own result.
  const auto r = runner.run(remove);
  if (exited_zero(r)) return true;
  Command check = remove;
  std::replace(check.begin(), check.end(), std::string("-D"), std::string("-C"));
  const auto c = runner.run(check);
  if (c && (c->exit_status == 1 || c->exit_status == 2)) return true;
  report_failure(remove, r);
  return false;
}

// Safe as one path component: an interface name read from the system's own output.
bool plain_name(std::string_view name) {
  // Rejects empty names, "." , ".." and names with a slash, so joining the name to net_devices
  // names one entry in that directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

bool remove_port_rule(base::CommandRunner& runner, std::uint16_t port) {
  return remove_iptables_rule(runner, port_rule_delete_command(port));
}

bool remove_cgroup_rule(base::CommandRunner& runner) { return remove_iptables_rule(runner, cgroup_rule_delete_command()); }

bool remove_dns_redirect(base::CommandRunner& runner, std::uint16_t forwarder_port) {
  return remove_iptables_rule(runner, redirect_remove_command(forwarder_port));
}

// Each command is tried even after an earlier one failed; the call comes before && done so it is
// never skipped.
bool remove_flow_pinning(base::CommandRunner& runner) {
  bool done = true;
  for (const auto& argv : flow_pinning_delete_commands()) {
    if (argv.front() == "iptables") {
      done = remove_iptables_rule(runner, argv) && done;
      continue;
    }
    const auto r = runner.run(argv);
    if (exited_zero(r)) continue;
    // Gone already: no rule of that mark, or a table that is empty or was never made.
    const bool rule = argv[1] == "rule";
    const Command check = rule ? Command{"ip", "rule", "show", "fwmark", argv[4], "lookup", argv[6]}
                               : Command{"ip", "route", "show", "table", std::string(kDirectTable)};
    if (!ran_with_empty_output(runner.run(check))) {
      report_failure(argv, r);
      done = false;
    }
  }
  return done;
}

// The rule and the table flush are independent steps; both are attempted and either one's failure
// makes the result false.
bool remove_policy_routing(base::CommandRunner& runner) {
  bool done = true;
  const auto rule = policy_rule_delete_command();
  if (const auto r = runner.run(rule); !exited_zero(r)) {
    if (!ran_with_empty_output(runner.run({"ip", "rule", "show", "fwmark", std::string(kFirewallMark), "lookup",
                                           std::string(kRoutingTable)}))) {
      report_failure(rule, r);
      done = false;
    }
  }
  const auto flush = policy_table_flush_command();
  if (const auto r = runner.run(flush); !exited_zero(r)) {
    // A table whose device went away is empty or gone; `show` then prints nothing.
    if (!ran_with_empty_output(runner.run({"ip", "route", "show", "table", std::string(kRoutingTable)}))) {
      report_failure(flush, r);
      done = false;
    }
  }
  return done;
}

// When the removal fails, ip route show for the /32 prefix that exits 0 with no output means the
// route is already gone.
bool remove_host_route(base::CommandRunner& runner, asio::ip::address_v4 address) {
  const auto removed = client::LinuxTunInterceptor::remove_host_route(runner, address);
  if (removed) return true;
  const auto prefix = address.to_string() + "/32";
  const auto c = runner.run({"ip", "route", "show", prefix});
  if (exited_zero(c) && ran_with_empty_output(c)) return true;
  undo_errors().log(*log(), spdlog::level::err, "Undo failed ({}): ip route del {}; kept in the state file and tried again later",
                    removed.error(), prefix);
  return false;
}

// A failed restore is excused only when the interface's entry under net_devices is missing and
// checking raised no error; any error counts as still present.
bool restore_link_dns(base::CommandRunner& runner, const SavedLinkDns& saved, const fs::path& net_devices) {
  // Settings of an interface that no longer exists went with it.
  auto gone = [&] {
    std::error_code ec;
    return plain_name(saved.interface) && !fs::exists(net_devices / saved.interface, ec) && !ec;
  };
  bool done = true;
  // Both the servers and the domains command run even when the first one fails.
  for (const auto& argv : {restore_servers_command(saved), restore_domains_command(saved)}) {
    const auto r = runner.run(argv);
    if (exited_zero(r) || gone()) continue;
    report_failure(argv, r);
    done = false;
  }
  return done;
}

// Returns only what could not be undone, in the same shape, so the result can be stored as
// undo_failed or merged into it.
RecoveryRecord undo_recorded(base::CommandRunner& runner, const CgroupKernel& kernel, const RecoveryRecord& r) {
  RecoveryRecord failed;
  if (r.saved_link_dns && !restore_link_dns(runner, *r.saved_link_dns)) failed.saved_link_dns = r.saved_link_dns;
  if (r.dns_redirect_port && !remove_dns_redirect(runner, *r.dns_redirect_port)) {
    failed.dns_redirect_port = r.dns_redirect_port;
  }
  for (const auto& route : r.routes) {
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(route, ec);
    // Route text that is not an IPv4 address is neither tried nor kept in the failed record.
    if (!ec && !remove_host_route(runner, address)) failed.routes.insert(route);
  }
  for (const auto port : r.ports) {
    if (!remove_port_rule(runner, port)) failed.ports.insert(port);
  }
  if (r.cgroup) {
    const auto root = r.cgroup_root.empty() ? std::string(kCgroupRoot) : r.cgroup_root;
    const bool rule_removed = remove_cgroup_rule(runner);
    // move_back gives the processes it could not move back; they keep the cgroup marked as failed.
    failed.moved = move_back(kernel, root, r.moved);
    if (!rule_removed || !failed.moved.empty()) {
      failed.cgroup = true;
      failed.cgroup_root = root;
    }
    std::error_code ec;
    // Attempted whatever happened above; errors are ignored, so the directory stays while
    // processes remain in it.
    fs::remove(fs::path(root) / kGameCgroupName, ec);
  }
  if (r.policy_routing && !remove_policy_routing(runner)) failed.policy_routing = true;
  if (r.flow_pinning && !remove_flow_pinning(runner)) failed.flow_pinning = true;
  return failed;
}

// Returns nullopt when the file cannot be opened, meaning nothing was left; otherwise the message
// to log. The live record and the earlier failures are undone together; when the file cannot be
// decoded only the fixed removals are tried.
std::optional<std::string> undo_leftovers(base::CommandRunner& runner, const CgroupKernel& kernel, const fs::path& file,
                                          RecoveryRecord* still_failed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  auto content = decode_recovery_file(text.str());
  std::string found;
  RecoveryRecord wanted;
  if (content) {
    found = fmt::format("changes left by an earlier daemon were found in {}; undoing them", file.string());
    wanted = content->live;
    merge_record(wanted, content->undo_failed);
  } else {
    found = fmt::format("the state file {} cannot be read ({}); removing the fixed rules", file.string(), content.error());
    wanted = unreadable_record();
  }
  const auto failed = undo_recorded(runner, kernel, wanted);
  if (failed.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
  } else {
    log()->error("Some changes in {} could not be undone; the file keeps them for the next attempt", file.string());
    (void)write_private_file(file, encode_recovery_file({.live = {}, .undo_failed = failed}));
  }
  if (still_failed) *still_failed = failed;
  return found;
}

// A daemon that is not root makes no changes to undo, so it gets no journal. The leftovers are
// undone before the journal is made, and what still fails is handed to it.
void start_recovery_journal(DaemonState& state, const fs::path& file) {
  if (!state.is_root) return;
  RecoveryRecord failed;
  if (auto found = undo_leftovers(*state.runner, state.cgroup_kernel, file, &failed)) log()->warn("{}", *found);
  state.recovery = std::make_shared<RecoveryJournal>(file);
  // What still fails is tried again at the next request.
  if (!failed.empty()) state.recovery->update_failed([&](RecoveryRecord& r) { r = failed; });
}

// Each failed item goes to attempt when nothing uses it now, or to kept when it is in use again.
// With failed ports {27015, 3074} and 3074 in game_ports, only 27015 is tried.
asio::awaitable<void> retry_failed_undo(std::shared_ptr<DaemonState> state) {
  if (!state->recovery || !state->recovery->has_failed()) co_return;
  // In the daemon's lock order, so that nothing is installed again halfway through; what is in
  // use again now is left for the removal that will come with it.
  auto routed = co_await state->routed_ips.lock();
  auto ports = co_await state->game_ports.lock();
  auto cgroup = co_await state->game_cgroup.lock();
  const auto failed = state->recovery->failed();
  RecoveryRecord attempt;
  RecoveryRecord kept;
  for (const auto& text : failed.routes) {
    asio::error_code ec;
    const auto ip = asio::ip::make_address_v4(text, ec);
    (!ec && routed->contains(ip) ? kept : attempt).routes.insert(text);
  }
  for (const auto port : failed.ports) (ports->contains(port) ? kept : attempt).ports.insert(port);
  if (failed.cgroup) {
    auto& into = state->cgroup_active.load() ? kept : attempt;
    into.cgroup = true;
    into.cgroup_root = failed.cgroup_root;
    into.moved = failed.moved;
  }
  if (failed.policy_routing) (state->policy_routing_installed.load() ? kept : attempt).policy_routing = true;
  if (failed.flow_pinning) (state->flow_pinning.load() ? kept : attempt).flow_pinning = true;
  // The redirect and the saved link settings move together, decided by dns_active alone.
  auto& dns = state->dns_active.load() ? kept : attempt;
  dns.dns_redirect_port = failed.dns_redirect_port;
  dns.saved_link_dns = failed.saved_link_dns;
  // Nothing can be tried now: the failed record stays as it is.
  if (attempt.empty()) co_return;
  // Whatever fails again joins kept, and kept replaces the whole failed record.
  merge_record(kept, undo_recorded(*state->runner, state->cgroup_kernel, attempt));
  state->recovery->update_failed([&](RecoveryRecord& r) { r = kept; });
  if (kept.empty()) log()->info("Every change left over from a failed undo is now removed");
}

// Exit status 1 when not root or when some change could not be undone; 0 when everything was
// undone or no state file exists.
int run_cleanup_command() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "kestrune-daemon --cleanup: must run as root\n");
    return 1;
  }
  const auto file = default_recovery_file();
  RecoveryRecord failed;
  if (auto found = undo_leftovers(*base::system_command_runner(), system_cgroup_kernel(), file, &failed)) {
    log()->warn("{}", *found);
    if (!failed.empty()) return 1;
  } else {
    log()->info("Nothing to clean up: no state file at {}", file.string());
  }
  return 0;
}

}  // namespace kestrune::daemon
