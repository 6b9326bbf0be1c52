// System DNS redirection against the kernel's NAT table and a real upstream. The test re-runs
// itself under `unshare` in private mount and network namespaces: the network namespace has no
// default route (the forwarder's fixed public resolvers fail locally), /etc/resolv.conf is a
// bind mount naming a dnsmasq on a veth link, and resolvectl (systemd-resolved needs systemd
// as PID 1) is answered and recorded by the runner instead.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command_runner.h"
#include "daemon/dns_redirect.h"
#include "daemon/tests/system_change_fixture.h"
#include "tests/support/child_process.h"

namespace kestrune::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

// Its presence marks the run inside the private namespaces; without it the test checks its tools
// and relaunches itself.
constexpr const char* kInsideVar = "KS_DAEMONSYS_PRIVATE_DNS_NAMESPACES";

// The system's commands, except the two this namespace cannot answer truthfully.
class SystemButResolvectl : public base::CommandRunner {
 public:
  // Every argv is recorded first, so resolvectl_calls can later show the exact order in which the
  // daemon changed and restored the link's DNS.
  tl::expected<base::CommandResult, std::string> run(const Argv& argv) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(argv);
    }
    // The namespace has no default route, so this fake answer names ksdns0 as the default link,
    // the link every expected resolvectl call addresses.
    if (argv == Argv{"ip", "route", "show", "default"}) return base::CommandResult{0, "default dev ksdns0 scope link\n"};
    // The link's current server and empty domain list are what disabling must put back, as the
    // expected call list shows.
    if (argv == Argv{"resolvectl", "dns", "ksdns0"}) return base::CommandResult{0, "Link 3 (ksdns0): 198.18.53.2\n"};
    if (argv == Argv{"resolvectl", "domain", "ksdns0"}) return base::CommandResult{0, "Link 3 (ksdns0):\n"};
    // Any other resolvectl call, such as a setting, succeeds with a default result and touches
    // nothing.
    if (!argv.empty() && argv[0] == "resolvectl") return base::CommandResult{};
    return base::system_command_runner()->run(argv);
  }
  // Returns only the resolvectl calls, in the order they were made.
  std::vector<Argv> resolvectl_calls() {
    std::lock_guard lock(mutex_);
    std::vector<Argv> out;
    for (const auto& c : calls_) {
      if (c[0] == "resolvectl") out.push_back(c);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Argv> calls_;
};

// Returns only the command's output within 20 seconds; its exit status is ignored, so a failed dig
// shows up through its text.
std::string sh(const Argv& argv) {
  const auto r = kestrune::testing::run_command(argv, 20s);
  return r.output;
}

TEST(DnsRedirectKernel, NonRootQueriesToAnyPort53AddressReachTheForwarderUntilSwitchedOff) {
  if (std::getenv(kInsideVar) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
    for (const char* tool : {"dig", "dnsmasq", "setpriv", "iptables", "unshare"}) {
      if (kestrune::testing::run_command({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const auto result = kestrune::testing::run_command(
        {"env", std::string(kInsideVar) + "=1", "unshare", "--mount", "--net", "--propagation", "private", self,
         "--gtest_filter=DnsRedirectKernel.*"},
        60s);
    std::printf("%s", result.output.c_str());
    if (result.output.find("unshare: ") != std::string::npos) GTEST_SKIP() << "unshare cannot make the namespaces here";
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test"));
    return;
  }

  for (const Argv& cmd : {Argv{"ip", "link", "set", "lo", "up"}, Argv{"ip", "link", "add", "ksdns0", "type", "veth", "peer", "name", "ksdns1"},
                          Argv{"ip", "addr", "add", "198.18.53.2/24", "dev", "ksdns0"},
                          Argv{"ip", "link", "set", "ksdns1", "up"}, Argv{"ip", "link", "set", "ksdns0", "up"}}) {
    const auto r = kestrune::testing::run_command(cmd);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // A temporary file bind-mounted over /etc/resolv.conf points the system at dnsmasq, and the host
  // file is untouched because the mount namespace is private.
  char tmpl[] = "/tmp/ks-dns-resolv-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  testing::write_file(tmpl, "nameserver 198.18.53.2\n");
  ::chmod(tmpl, 0644);  // read by dig as an ordinary user
  ASSERT_EQ(::mount(tmpl, "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  auto dnsmasq = kestrune::testing::ChildProcess::start(
      {.argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--listen-address=198.18.53.2", "--bind-interfaces", "--port=53", "--address=/game.test/198.18.7.7",
                "--user=root", "--pid-file=", "--log-facility=-"}});
  ASSERT_TRUE(dnsmasq->wait_for("started", 5s)) << dnsmasq->output();

  // A snapshot of the NAT table, so disabling can be checked to leave it exactly as it was.
  const auto nat_before = sh({"iptables", "-t", "nat", "-S"});
  auto runner = std::make_shared<SystemButResolvectl>();
  auto state = std::make_shared<DaemonState>(runner, true);
  testing::IoThread io;
  const auto enabled = io.run(enable_dns(state));
  ASSERT_TRUE(enabled) << enabled.error();

  // Nothing listens on 198.18.53.9: an answer can only come through the redirect.
  const Argv dig_as_nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dig", "@198.18.53.9",
                           "game.test", "A", "+short", "+time=3", "+tries=1"};
  EXPECT_EQ(sh(dig_as_nobody), "198.18.7.7\n");

  io.run(disable_dns(state));
  // Disabling must remove every NAT rule that enabling added.
  EXPECT_EQ(sh({"iptables", "-t", "nat", "-S"}), nat_before);
  // The link's settings are read first, then pointed at the forwarder with the catch-all "~."
  // domain, and finally restored to the server and empty domain that were read.
  EXPECT_EQ(runner->resolvectl_calls(), (std::vector<Argv>{{"resolvectl", "dns", "ksdns0"},
                                                           {"resolvectl", "domain", "ksdns0"},
                                                           {"resolvectl", "dns", "ksdns0", "127.0.0.1:5354"},
                                                           {"resolvectl", "domain", "ksdns0", "~."},
                                                           {"resolvectl", "dns", "ksdns0", "198.18.53.2"},
                                                           {"resolvectl", "domain", "ksdns0", ""}}));
  EXPECT_THAT(sh(dig_as_nobody), HasSubstr("timed out")) << "direct again: nothing answers at 198.18.53.9";

  // dnsmasq stops before the bind mount is removed and the temporary file deleted.
  dnsmasq.reset();
  ::umount("/etc/resolv.conf");
  fs::remove(tmpl);
}

}  // namespace
}  // namespace kestrune::daemon
