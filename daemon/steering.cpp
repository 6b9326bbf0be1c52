#include "daemon/steering.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/log_limiter.h"
#include "daemon/recovery.h"
#include "daemon/state.h"

namespace kestrune::daemon {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_daemon::steering");
  return l;
}

std::string text(std::string_view v) { return std::string(v); }

void run(DaemonState& state, const Command& argv) { (void)state.runner->run(argv); }

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc{} || p != end || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

fs::path game_dir(const GameCgroup& cg) { return fs::path(cg.root) / kGameCgroupName; }


// Requests name pids, ports and addresses at will; one bound for all the lines they can cause.
base::LogLimiter& refused_steering() {
  static base::LogLimiter limiter("steering refused");
  return limiter;
}

}  // namespace

Command policy_rule_add_command() {
  return {"ip", "rule", "add", "fwmark", text(kFirewallMark), "lookup", text(kRoutingTable)};
}
Command policy_route_add_command() {
  return {"ip", "route", "replace", "default", "dev", text(kTunnelDevice), "table", text(kRoutingTable)};
}
Command policy_rule_delete_command() {
  return {"ip", "rule", "del", "fwmark", text(kFirewallMark), "lookup", text(kRoutingTable)};
}
Command policy_table_flush_command() { return {"ip", "route", "flush", "table", text(kRoutingTable)}; }

Command port_rule_add_command(std::uint16_t port) {
  return {"iptables", "-t", "mangle", "-A", "OUTPUT", "-p", "udp", "--sport", std::to_string(port),
          "-j", "MARK", "--set-mark", text(kFirewallMark)};
}
Command port_rule_delete_command(std::uint16_t port) {
  return {"iptables", "-t", "mangle", "-D", "OUTPUT", "-p", "udp", "--sport", std::to_string(port),
          "-j", "MARK", "--set-mark", text(kFirewallMark)};
}
Command cgroup_rule_add_command() {
  return {"iptables", "-t", "mangle", "-A", "OUTPUT", "-p", "udp", "-m", "cgroup", "--path",
          text(kGameCgroupName), "-j", "MARK", "--set-mark", text(kFirewallMark)};
}
Command cgroup_rule_delete_command() {
  return {"iptables", "-t", "mangle", "-D", "OUTPUT", "-p", "udp", "-m", "cgroup", "--path",
          text(kGameCgroupName), "-j", "MARK", "--set-mark", text(kFirewallMark)};
}

namespace {

constexpr std::string_view kFlowBits = "0x0/0x300";

Command mangle(const char* op, const char* chain, std::initializer_list<std::string_view> rest) {
  Command argv{"iptables", "-t", "mangle", op, chain};
  for (auto a : rest) argv.emplace_back(a);
  return argv;
}

// In OUTPUT, first the restore, then the RETURN that keeps a recorded flow out of the marking
// rules; in POSTROUTING the record of each flow's first packet, by the device it leaves through.
Command restore_rule(const char* op) {
  return mangle(op, "OUTPUT", {"-p", "udp", "-m", "connmark", "!", "--mark", kFlowBits, "-j", "CONNMARK",
                               "--restore-mark", "--nfmask", "0x300", "--ctmask", "0x300"});
}
Command keep_rule(const char* op) {
  return mangle(op, "OUTPUT", {"-p", "udp", "-m", "connmark", "!", "--mark", kFlowBits, "-j", "RETURN"});
}
Command tunnel_record_rule(const char* op) {
  return mangle(op, "POSTROUTING", {"-o", kTunnelDevice, "-p", "udp", "-m", "connmark", "--mark", kFlowBits, "-j",
                                    "CONNMARK", "--or-mark", kFirewallMark});
}
Command direct_record_rule(const char* op) {
  return mangle(op, "POSTROUTING", {"!", "-o", kTunnelDevice, "-p", "udp", "-m", "connmark", "--mark", kFlowBits,
                                    "-j", "CONNMARK", "--or-mark", kDirectMark});
}
Command with_position(Command argv) {
  argv.insert(argv.begin() + 5, "1");
  return argv;
}
Command direct_rule(const char* op) {
  return {"ip", "rule", op, "fwmark", std::string(kDirectMark) + "/" + std::string(kDirectMark), "lookup",
          text(kDirectTable)};
}

}  // namespace

std::vector<Command> flow_pinning_add_commands() {
  // The RETURN goes in first and the restore in front of it; the records last, so that no flow
  // is recorded before the rules that use the record exist.
  return {with_position(keep_rule("-I")), with_position(restore_rule("-I")), direct_rule("add"),
          tunnel_record_rule("-A"), direct_record_rule("-A")};
}

std::vector<Command> flow_pinning_delete_commands() {
  return {direct_record_rule("-D"), tunnel_record_rule("-D"), restore_rule("-D"), keep_rule("-D"), direct_rule("del"),
          {"ip", "route", "flush", "table", text(kDirectTable)}};
}

void install_flow_pinning(DaemonState& state) {
  // Without root the rules cannot be made, and nothing is steered anyway.
  if (!state.is_root || state.flow_pinning.exchange(true)) return;
  journal(state, [](RecoveryRecord& r) { r.flow_pinning = true; });
  std::string failure;
  for (const auto& argv : flow_pinning_add_commands()) {
    const auto r = state.runner->run(argv);
    if (r && r->exit_status == 0) continue;
    failure = r ? fmt::format("{} exit status {}", argv.front(), r->exit_status) : r.error();
    break;
  }
  if (failure.empty()) return;
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    log()->warn("Connection marks are not available ({}): a game's flow that began before steering may change path",
                failure);
  }
  state.flow_pinning.store(false);
  const bool removed = remove_flow_pinning(*state.runner);
  journal(state, [](RecoveryRecord& r) { r.flow_pinning = false; });
  if (!removed) journal_failed(state, [](RecoveryRecord& r) { r.flow_pinning = true; });
}

std::optional<Command> direct_route_command(asio::ip::address_v4 ip, std::string_view output) {
  // "198.18.9.9 via 198.18.6.2 dev eth0 src 198.18.6.1 uid 0" or "198.18.9.9 dev eth0 src ...".
  std::istringstream words{std::string(output)};
  std::vector<std::string> tokens;
  for (std::string w; words >> w;) tokens.push_back(std::move(w));
  Command argv{"ip", "route", "replace", ip.to_string() + "/32"};
  bool has_dev = false;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == "via" || tokens[i] == "dev") {
      if (tokens[i] == "dev") {
        if (tokens[i + 1] == kTunnelDevice) return std::nullopt;
        has_dev = true;
      }
      argv.push_back(tokens[i]);
      argv.push_back(tokens[i + 1]);
      ++i;
    }
    if (tokens[i] == "cache") break;
  }
  if (!has_dev) return std::nullopt;
  argv.insert(argv.end(), {"table", text(kDirectTable)});
  return argv;
}

Command direct_route_delete_command(asio::ip::address_v4 ip) {
  return {"ip", "route", "del", ip.to_string() + "/32", "table", text(kDirectTable)};
}

bool is_cgroup2_mount(const fs::path& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return false;
  return static_cast<unsigned long>(info.f_type) == static_cast<unsigned long>(CGROUP2_SUPER_MAGIC);
}

std::error_code write_control_file(const fs::path& file, std::string_view content) {
  // No O_CREAT: a control file that is missing means the directory is not a cgroup.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  const auto n = ::write(fd, content.data(), content.size());
  if (n < 0) {
    ec = {errno, std::system_category()};
  } else if (static_cast<std::size_t>(n) != content.size()) {
    ec = std::make_error_code(std::errc::io_error);
  }
  ::close(fd);
  return ec;
}

CgroupKernel system_cgroup_kernel() {
  return CgroupKernel{.proc_root = "/proc", .is_cgroup2 = is_cgroup2_mount, .write_control = write_control_file};
}

ProcessTree read_process_tree(const fs::path& proc_root) {
  // /proc lists processes in ascending id order; other trees (fixtures) are put in that order.
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (const auto pid = parse_u32(it->path().filename().native())) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());

  ProcessTree tree;
  for (const auto pid : pids) {
    const auto stat = read_small_file(proc_root / std::to_string(pid) / "stat");
    if (!stat) continue;
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string state_field, ppid_field;
    if (!(fields >> state_field >> ppid_field)) continue;
    const auto ppid = parse_u32(ppid_field);
    if (!ppid) continue;
    tree[*ppid].push_back(pid);
  }
  return tree;
}

std::optional<ProcessTree> read_process_subtrees(const fs::path& proc_root, std::span<const std::uint32_t> roots) {
  // The lists exist for every thread or for none; the daemon's own say which.
  const auto self = std::to_string(::getpid());
  std::error_code ec;
  if (!fs::exists(proc_root / self / "task" / self / "children", ec)) return std::nullopt;

  ProcessTree tree;
  std::vector<std::uint32_t> stack(roots.begin(), roots.end());
  std::set<std::uint32_t> seen;
  while (!stack.empty()) {
    const auto pid = stack.back();
    stack.pop_back();
    if (!seen.insert(pid).second) continue;
    // A child belongs to the thread that forked it, so every thread's list counts.
    std::vector<std::uint32_t> children;
    for (fs::directory_iterator it(proc_root / std::to_string(pid) / "task", ec), end; !ec && it != end;
         it.increment(ec)) {
      const auto list = read_small_file(it->path() / "children");
      if (!list) continue;
      std::istringstream ids(*list);
      for (std::string id; ids >> id;) {
        if (const auto child = parse_u32(id)) children.push_back(*child);
      }
    }
    ec.clear();
    if (children.empty()) continue;
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    stack.insert(stack.end(), children.begin(), children.end());
    tree.emplace(pid, std::move(children));
  }
  return tree;
}

std::vector<std::uint32_t> collect_targets(const ProcessTree& tree, std::span<const std::uint32_t> requested) {
  std::vector<std::uint32_t> stack(requested.begin(), requested.end());
  std::set<std::uint32_t> seen;
  std::vector<std::uint32_t> targets;
  while (!stack.empty()) {
    const auto pid = stack.back();
    stack.pop_back();
    if (!seen.insert(pid).second) continue;
    targets.push_back(pid);
    if (auto it = tree.find(pid); it != tree.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
  }
  return targets;
}

std::optional<std::string> read_cgroup_path(const fs::path& proc_root, std::uint32_t pid) {
  const auto content = read_small_file(proc_root / std::to_string(pid) / "cgroup");
  if (!content) return std::nullopt;
  std::istringstream lines(*content);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

void set_policy_routing(DaemonState& state, bool on) {
  if (state.policy_routing_installed.exchange(on) == on) return;
  if (on) {
    journal(state, [](RecoveryRecord& r) { r.policy_routing = true; });
    run(state, policy_rule_add_command());
    run(state, policy_route_add_command());
  } else {
    const bool removed = remove_policy_routing(*state.runner);
    journal(state, [](RecoveryRecord& r) { r.policy_routing = false; });
    if (!removed) journal_failed(state, [](RecoveryRecord& r) { r.policy_routing = true; });
  }
}

asio::awaitable<void> sync_game_ports(std::shared_ptr<DaemonState> shared, std::vector<std::uint16_t> ports) {
  auto& state = *shared;
  if (!state.optimization_active.load()) co_return;
  auto current = co_await state.game_ports.lock();
  std::set<std::uint16_t> wanted(ports.begin(), ports.end());
  // Marking a port the tunnel itself sends from would route the tunnel's packets into itself.
  if (!wanted.empty() && state.host.own_udp_ports) {
    std::vector<std::uint16_t> own;
    for (const auto port : state.host.own_udp_ports()) {
      if (wanted.erase(port) > 0) own.push_back(port);
    }
    if (!own.empty()) {
      refused_steering().warn(*log(), "Not marking UDP port(s) {}: sockets of the daemon itself use them",
                              fmt::join(own, ", "));
    }
  }
  // Flows that began in the tunnel keep needing its table while it exists, steered or not.
  set_policy_routing(state, !wanted.empty() || state.cgroup_active.load() || state.flow_pinning.load());

  for (auto it = current->begin(); it != current->end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    const auto port = *it;
    const bool removed = remove_port_rule(*state.runner, port);
    it = current->erase(it);
    journal(state, [port](RecoveryRecord& r) { r.ports.erase(port); });
    if (!removed) journal_failed(state, [port](RecoveryRecord& r) { r.ports.insert(port); });
  }
  for (const auto port : wanted) {
    if (current->contains(port)) continue;
    journal(state, [port](RecoveryRecord& r) { r.ports.insert(port); });
    run(state, port_rule_add_command(port));
    current->insert(port);
  }
}

std::optional<std::uint32_t> read_real_uid(const fs::path& proc_root, std::uint32_t pid) {
  const auto status = read_small_file(proc_root / std::to_string(pid) / "status");
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::string real;
    if (fields >> real) return parse_u32(real);
  }
  return std::nullopt;
}

namespace {

// A failure that ends, or becomes another one, says how often it came again unlogged.
void end_cgroup_failure(GameCgroup& cg) {
  if (cg.failure_repeats > 0) {
    log()->warn("Cannot create the game cgroup ({}): {} more time(s) since", cg.failure, cg.failure_repeats);
  }
  cg.failure.clear();
  cg.failure_repeats = 0;
}

// With the game cgroup locked: makes it, its marking rule and the policy routing, once. False
// when there can be no game cgroup, with a WARN the first time for each reason.
bool ensure_game_cgroup(DaemonState& state, GameCgroup& cg) {
  if (state.cgroup_active.load()) return true;
  const auto& kernel = state.cgroup_kernel;
  const auto dir = game_dir(cg);
  std::string error;
  if (!kernel.is_cgroup2(cg.root)) {
    error = fmt::format("{} is not a cgroup2 mount", cg.root);
  } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = std::system_category().message(errno);
  } else {
    // Only root may make cgroups below it: a child cgroup of another user would keep the
    // directory from being removed. An old directory may still have a wider mode.
    (void)::chmod(dir.c_str(), 0755);
  }
  if (!error.empty()) {
    if (error == cg.failure) {
      ++cg.failure_repeats;
      return false;
    }
    end_cgroup_failure(cg);
    log()->warn("Cannot create the game cgroup ({}); game traffic stays marked by port only", error);
    cg.failure = error;
    return false;
  }
  end_cgroup_failure(cg);
  journal(state, [&](RecoveryRecord& r) {
    r.cgroup = true;
    r.cgroup_root = cg.root;
  });
  run(state, cgroup_rule_delete_command());
  run(state, cgroup_rule_add_command());
  state.cgroup_active.store(true);
  if (!state.policy_routing_installed.exchange(true)) {
    journal(state, [](RecoveryRecord& r) { r.policy_routing = true; });
    run(state, policy_rule_add_command());
    run(state, policy_route_add_command());
  }
  log()->info("Game cgroup active: every UDP packet of the game's processes goes through the tunnel");
  return true;
}

// Never init or the daemon itself, nor what runs below them (that would be every process, or
// the daemon's own commands), and with an owner only that user's own processes: descendants
// included, since a set-uid child is not the user's to move.
bool may_steer(const fs::path& proc, std::uint32_t pid, std::optional<std::uint32_t> owner) {
  return pid != 1 && pid != static_cast<std::uint32_t>(::getpid()) && (!owner || read_real_uid(proc, pid) == *owner);
}

// With the game cgroup locked: moves each target that is not inside yet; the number moved.
std::size_t move_into_game_cgroup(DaemonState& state, GameCgroup& cg, const std::vector<std::uint32_t>& targets) {
  const auto& kernel = state.cgroup_kernel;
  std::size_t count = 0;
  for (const auto pid : targets) {
    const auto from = read_cgroup_path(kernel.proc_root, pid);
    if (!from || *from == kGameCgroupPath) continue;
    if (kernel.write_control(game_dir(cg) / "cgroup.procs", std::to_string(pid))) continue;
    if (cg.moved.emplace(pid, *from).second) {
      journal(state, [&](RecoveryRecord& r) { r.moved.emplace(pid, *from); });
    }
    ++count;
  }
  return count;
}

}  // namespace

asio::awaitable<void> sync_game_pids(std::shared_ptr<DaemonState> shared, std::vector<std::uint32_t> pids,
                                     std::optional<std::uint32_t> owner) {
  auto& state = *shared;
  if (!state.optimization_active.load()) co_return;
  if (pids.empty()) {
    co_await release_game_cgroup(shared);
    auto ports = co_await state.game_ports.lock();
    set_policy_routing(state, !ports->empty() || state.flow_pinning.load());
    co_return;
  }

  auto cg = co_await state.game_cgroup.lock();
  if (!ensure_game_cgroup(state, *cg)) co_return;
  const auto& proc = state.cgroup_kernel.proc_root;
  std::vector<std::uint32_t> refused;
  auto allowed = [&](std::uint32_t pid) {
    if (may_steer(proc, pid, owner)) return true;
    refused.push_back(pid);
    return false;
  };
  std::erase_if(pids, [&](std::uint32_t pid) { return !allowed(pid); });
  const auto subtrees = read_process_subtrees(proc, pids);
  auto targets = collect_targets(subtrees ? *subtrees : read_process_tree(proc), pids);
  std::erase_if(targets, [&](std::uint32_t pid) { return !allowed(pid); });
  const auto count = move_into_game_cgroup(state, *cg, targets);
  if (count > 0) log()->debug("Moved {} process(es) into the game cgroup", count);
  if (!refused.empty()) {
    refused_steering().warn(*log(), "Not moving {} process(es) into the game cgroup ({}): {}", refused.size(),
                            owner ? fmt::format("not of uid {}, init or the daemon", *owner) : "init or the daemon",
                            fmt::join(refused.size() > 8 ? std::span(refused).first(8) : std::span(refused), ", "));
  }
}

asio::awaitable<bool> steer_started_process(std::shared_ptr<DaemonState> shared, std::uint32_t pid,
                                            std::uint32_t owner) {
  auto& state = *shared;
  if (!state.optimization_active.load() || !may_steer(state.cgroup_kernel.proc_root, pid, owner)) co_return false;
  auto cg = co_await state.game_cgroup.lock();
  if (!ensure_game_cgroup(state, *cg)) co_return false;
  co_return move_into_game_cgroup(state, *cg, {pid}) == 1;
}

std::map<std::uint32_t, std::string> move_back(const CgroupKernel& kernel, const std::string& root,
                                               const std::map<std::uint32_t, std::string>& moved) {
  std::map<std::uint32_t, std::string> failed;
  for (const auto& [pid, original] : moved) {
    const auto now = read_cgroup_path(kernel.proc_root, pid);
    if (!now) {
      // Gone, or its file could not even be opened (no descriptors left): only the first is done.
      std::error_code ec;
      if (fs::exists(kernel.proc_root / std::to_string(pid), ec)) failed.emplace(pid, original);
      continue;
    }
    if (*now != kGameCgroupPath) continue;
    const auto relative = original.substr(std::min(original.find_first_not_of('/'), original.size()));
    const auto dir = fs::path(root) / relative;
    auto ec = kernel.write_control(dir / "cgroup.procs", std::to_string(pid));
    // systemd removes a scope as soon as its last process leaves it, as a game alone in its scope
    // (an app started from the desktop) did when it moved in. The same cgroup, made again, takes
    // it back; systemd removes it with the slice above it.
    if (ec == std::errc::no_such_file_or_directory && ::mkdir(dir.c_str(), 0755) == 0) {
      log()->info("The cgroup {} that process {} came from was removed meanwhile; made it again", original, pid);
      ec = kernel.write_control(dir / "cgroup.procs", std::to_string(pid));
    }
    if (ec && ec != std::errc::no_such_process) failed.emplace(pid, original);
  }
  return failed;
}

asio::awaitable<void> release_game_cgroup(std::shared_ptr<DaemonState> shared) {
  auto& state = *shared;
  if (!state.cgroup_active.exchange(false)) co_return;
  const bool removed = remove_cgroup_rule(*state.runner);
  auto cg = co_await state.game_cgroup.lock();
  const auto moved = std::exchange(cg->moved, {});
  const auto stuck = move_back(state.cgroup_kernel, cg->root, moved);
  std::error_code ec;
  fs::remove(game_dir(*cg), ec);
  journal(state, [](RecoveryRecord& r) {
    r.cgroup = false;
    r.cgroup_root.clear();
    r.moved.clear();
  });
  if (!removed || !stuck.empty()) {
    journal_failed(state, [&](RecoveryRecord& r) {
      r.cgroup = true;
      r.cgroup_root = cg->root;
      r.moved.insert(stuck.begin(), stuck.end());
    });
  }
  cg.unlock();
  log()->info("Game cgroup released");
}

}  // namespace kestrune::daemon
