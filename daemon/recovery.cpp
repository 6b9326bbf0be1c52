#include "daemon/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.h"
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

void run(base::CommandRunner& runner, const Command& argv) { (void)runner.run(argv); }

// Written next to the target and renamed over it, so a reader never sees half a record.
bool write_private_file(const fs::path& file, const std::string& content) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  const auto tmp = fs::path(file.native() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// What to undo when the file exists but cannot be read: the removals that need no recorded
// values. Port rules, moved processes and saved link settings are then unknown.
RecoveryRecord unreadable_record() {
  RecoveryRecord r;
  r.policy_routing = true;
  r.cgroup = true;
  r.cgroup_root = std::string(kCgroupRoot);
  r.dns_redirect_port = nameshield::kDefaultPort;
  return r;
}

// A number read back from the file is used in a command only when it is a port.
std::uint16_t checked_port(std::int64_t port) {
  if (port < 0 || port > 65535) throw std::out_of_range("port " + std::to_string(port));
  return static_cast<std::uint16_t>(port);
}

}  // namespace

bool RecoveryRecord::empty() const { return *this == RecoveryRecord{}; }

std::string encode_recovery_record(const RecoveryRecord& r) {
  json j = json::object();
  j["policy_routing"] = r.policy_routing;
  j["ports"] = r.ports;
  j["cgroup"] = r.cgroup;
  j["cgroup_root"] = r.cgroup_root;
  json moved = json::object();
  for (const auto& [pid, path] : r.moved) moved[std::to_string(pid)] = path;
  j["moved"] = std::move(moved);
  j["routes"] = r.routes;
  if (r.dns_redirect_port) j["dns_redirect_port"] = *r.dns_redirect_port;
  if (r.saved_link_dns) {
    j["saved_link_dns"] = {{"interface", r.saved_link_dns->interface},
                           {"dns", r.saved_link_dns->dns},
                           {"domains", r.saved_link_dns->domains}};
  }
  return j.dump() + "\n";
}

tl::expected<RecoveryRecord, std::string> decode_recovery_record(std::string_view text) {
  try {
    const auto j = json::parse(text);
    RecoveryRecord r;
    r.policy_routing = j.value("policy_routing", false);
    for (const auto port : j.value("ports", std::vector<std::int64_t>{})) r.ports.insert(checked_port(port));
    r.cgroup = j.value("cgroup", false);
    r.cgroup_root = j.value("cgroup_root", std::string());
    const auto moved = j.value("moved", json::object());
    for (const auto& [pid, path] : moved.items()) {
      const auto id = std::stoull(pid);
      if (id > UINT32_MAX) throw std::out_of_range("process id " + pid);
      r.moved.emplace(static_cast<std::uint32_t>(id), path.get<std::string>());
    }
    r.routes = j.value("routes", std::set<std::string>{});
    if (j.contains("dns_redirect_port")) r.dns_redirect_port = checked_port(j.at("dns_redirect_port").get<std::int64_t>());
    if (j.contains("saved_link_dns")) {
      const auto& s = j.at("saved_link_dns");
      r.saved_link_dns = SavedLinkDns{.interface = s.at("interface").get<std::string>(),
                                      .dns = s.at("dns").get<std::vector<std::string>>(),
                                      .domains = s.at("domains").get<std::vector<std::string>>()};
    }
    return r;
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

fs::path default_recovery_file() { return "/run/kestrune/daemon-state.json"; }

void RecoveryJournal::update(const std::function<void(RecoveryRecord&)>& change) {
  std::lock_guard lock(mutex_);
  change(record_);
  write_locked();
}

RecoveryRecord RecoveryJournal::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void RecoveryJournal::write_locked() {
  if (record_.empty()) {
    std::error_code ec;
    fs::remove(file_, ec);
    return;
  }
  if (!write_private_file(file_, encode_recovery_record(record_))) {
    log()->warn("Cannot write the state file {}: {}", file_.string(), std::system_category().message(errno));
  }
}

void undo_recorded(base::CommandRunner& runner, const CgroupKernel& kernel, const RecoveryRecord& r) {
  if (r.saved_link_dns) {
    run(runner, restore_servers_command(*r.saved_link_dns));
    run(runner, restore_domains_command(*r.saved_link_dns));
  }
  if (r.dns_redirect_port) run(runner, redirect_remove_command(*r.dns_redirect_port));
  for (const auto& route : r.routes) {
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(route, ec);
    if (!ec) client::LinuxTunInterceptor::remove_host_route(runner, address);
  }
  for (const auto port : r.ports) run(runner, port_rule_delete_command(port));
  if (r.cgroup) {
    run(runner, cgroup_rule_delete_command());
    const auto root = r.cgroup_root.empty() ? std::string(kCgroupRoot) : r.cgroup_root;
    move_back(kernel, root, r.moved);
    std::error_code ec;
    fs::remove(fs::path(root) / kGameCgroupName, ec);
  }
  if (r.policy_routing) {
    run(runner, policy_rule_delete_command());
    run(runner, policy_table_flush_command());
  }
}

std::optional<std::string> undo_leftovers(base::CommandRunner& runner, const CgroupKernel& kernel, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  auto record = decode_recovery_record(text.str());
  std::string found;
  if (record) {
    found = fmt::format("changes left by an earlier daemon were found in {}; undoing them", file.string());
  } else {
    found = fmt::format("the state file {} cannot be read ({}); removing the fixed rules", file.string(), record.error());
    record = unreadable_record();
  }
  undo_recorded(runner, kernel, *record);
  std::error_code ec;
  fs::remove(file, ec);
  return found;
}

void start_recovery_journal(DaemonState& state, const fs::path& file) {
  if (!state.is_root) return;
  if (auto found = undo_leftovers(*state.runner, state.cgroup_kernel, file)) log()->warn("{}", *found);
  state.recovery = std::make_shared<RecoveryJournal>(file);
}

int run_cleanup_command() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "kestrune-daemon --cleanup: must run as root\n");
    return 1;
  }
  const auto file = default_recovery_file();
  if (auto found = undo_leftovers(*base::system_command_runner(), system_cgroup_kernel(), file)) {
    log()->warn("{}", *found);
  } else {
    log()->info("Nothing to clean up: no state file at {}", file.string());
  }
  return 0;
}

}  // namespace kestrune::daemon
