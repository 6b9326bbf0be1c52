#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

// Why namespace tests cannot run here (not root, no `ip netns`), or nothing when they can.
std::optional<std::string> netns_unavailable_reason();

// A set of network namespaces joined by veth pairs, removed again (with every process left in
// them) when the object goes away. Names carry the test's pid so parallel runs do not collide.
// Namespaces have no default route, so nothing sent inside them can leave the machine.
class NetnsTopology {
 public:
  NetnsTopology();
  ~NetnsTopology();
  NetnsTopology(const NetnsTopology&) = delete;
  NetnsTopology& operator=(const NetnsTopology&) = delete;

  // Creates a namespace with loopback up; returns its full name for ChildProcess::Options::netns.
  std::string add_host(const std::string& short_name);
  // Joins two hosts with a veth pair: `cidr_a` such as "198.18.1.1/24" on a's side.
  void link(const std::string& a, const std::string& cidr_a, const std::string& b, const std::string& cidr_b);
  // `ip route add <prefix> via <gateway>` inside host `ns`.
  void route(const std::string& ns, const std::string& prefix, const std::string& via);
  // Turns on IPv4 forwarding in a host (for a router between two links).
  void enable_forwarding(const std::string& ns);
  // Runs a command inside a host; throws with its output when it fails.
  std::string exec(const std::string& ns, const std::vector<std::string>& argv);
  // Runs a command inside a host; returns its exit status only.
  int try_exec(const std::string& ns, const std::vector<std::string>& argv);

 private:
  std::vector<std::string> hosts_;
  int links_ = 0;
};

}  // namespace kestrune::testing
