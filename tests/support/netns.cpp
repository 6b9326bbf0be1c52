/*
 * Builds throwaway network topologies by running the ip tool: add_host creates a namespace, link
 * joins two with a veth pair, and exec runs commands inside one. Each namespace add_host creates
 * is kept in hosts_ for the destructor and also registered with the exit-cleanup tables. It is
 * therefore removed whether the object dies normally or the process is ended by a caught signal.
 */
#include "tests/support/netns.h"

#include <unistd.h>

#include <stdexcept>

#include "tests/support/child_process.h"
#include "tests/support/exit_cleanup.h"

namespace kestrune::testing {

std::optional<std::string> netns_unavailable_reason() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  const std::string probe = "ks-probe-" + std::to_string(getpid());
  // A real probe namespace is created and removed, since root alone does not prove that `ip netns
  // add` works.
  if (run_command({"ip", "netns", "add", probe}).status != 0) return "cannot create network namespaces (ip netns add failed)";
  run_command({"ip", "netns", "del", probe});
  return std::nullopt;
}

NetnsTopology::NetnsTopology() = default;

NetnsTopology::~NetnsTopology() {
  for (const auto& h : hosts_) {
    // Kill whatever a failed test left running inside, then remove the namespace (its veths go with it).
    const auto pids = run_command({"ip", "netns", "pids", h}).output;
    // Splits the pid list on newlines: for "12\n34\n" it kills 12 and 34, then pos reaches the
    // size and the loop stops. A last pid without a newline is handled by the npos break.
    for (std::size_t pos = 0; pos < pids.size();) {
      const auto end = pids.find('\n', pos);
      const auto pid = pids.substr(pos, end - pos);
      if (!pid.empty()) run_command({"kill", "-9", pid});
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    run_command({"ip", "netns", "del", h});
    untrack_namespace(h);
  }
}

std::string NetnsTopology::add_host(const std::string& short_name) {
  const std::string name = "ks-" + short_name + "-" + std::to_string(getpid());
  // Its failure is ignored, since usually nothing exists under this name.
  run_command({"ip", "netns", "del", name});  // a leftover of a crashed run
  if (run_command({"ip", "netns", "add", name}).status != 0) throw std::runtime_error("ip netns add " + name);
  hosts_.push_back(name);
  track_namespace(name);
  exec(name, {"ip", "link", "set", "lo", "up"});
  return name;
}

void NetnsTopology::link(const std::string& a, const std::string& cidr_a, const std::string& b,
                         const std::string& cidr_b) {
  const int n = links_++;
  // The pid is cut to five digits so names stay short, because Linux limits interface names to 15
  // characters. For example, pid 1234567 and the first link give "ksv34567a0".
  const std::string va = "ksv" + std::to_string(getpid() % 100000) + "a" + std::to_string(n);
  const std::string vb = "ksv" + std::to_string(getpid() % 100000) + "b" + std::to_string(n);
  auto r = run_command({"ip", "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b});
  if (r.status != 0) throw std::runtime_error("veth: " + r.output);
  exec(a, {"ip", "addr", "add", cidr_a, "dev", va});
  exec(b, {"ip", "addr", "add", cidr_b, "dev", vb});
  exec(a, {"ip", "link", "set", va, "up"});
  exec(b, {"ip", "link", "set", vb, "up"});
}

void NetnsTopology::route(const std::string& ns, const std::string& prefix, const std::string& via) {
  exec(ns, {"ip", "route", "add", prefix, "via", via});
}

void NetnsTopology::enable_forwarding(const std::string& ns) {
  exec(ns, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
}

std::string NetnsTopology::exec(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = run_command(full);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : full) cmd += a + " ";
    throw std::runtime_error(cmd + "failed: " + r.output);
  }
  return r.output;
}

int NetnsTopology::try_exec(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full).status;
}

}  // namespace kestrune::testing
