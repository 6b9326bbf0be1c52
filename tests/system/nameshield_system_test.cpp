// kestrune-nameshield as a player's machine sees it: dig asks the forwarder, dnsmasq is the only
// name server the system's resolver file lists. Everything runs inside network namespaces with
// no default route, so the fixed public resolvers fail locally and nothing leaves the machine.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kForwarderAddr = "198.18.53.1/24";
constexpr const char* kDnsmasqIp = "198.18.53.2";
constexpr const char* kForwarderPort = "5354";

bool have_tool(const std::string& name) { return run_command({"sh", "-c", "command -v " + name}).status == 0; }

// /etc/netns/<ns>/ files replace their /etc counterparts for programs run with `ip netns exec`.
class NetnsEtc {
 public:
  NetnsEtc(const std::string& ns, const std::string& resolv_conf) : dir_("/etc/netns/" + ns) {
    created_parent_ = !std::filesystem::exists("/etc/netns");
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "resolv.conf") << resolv_conf;
  }
  ~NetnsEtc() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (created_parent_) std::filesystem::remove("/etc/netns", ec);  // fails, as it should, when others use it
  }
  NetnsEtc(const NetnsEtc&) = delete;
  NetnsEtc& operator=(const NetnsEtc&) = delete;

 private:
  std::filesystem::path dir_;
  bool created_parent_ = false;
};

class TempFile {
 public:
  explicit TempFile(const std::string& content)
      : path_(std::filesystem::temp_directory_path() / fmt::format("ks-nameshield-hosts-{}", getpid())) {
    std::ofstream(path_) << content;
    std::filesystem::permissions(path_, std::filesystem::perms(0644));
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

class NameshieldSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = netns_unavailable_reason()) GTEST_SKIP() << *reason;
    for (const char* tool : {"dig", "dnsmasq", "socat", "python3"}) {
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    }
    topo_ = std::make_unique<NetnsTopology>();
    player_ = topo_->add_host("nsplayer");
    dns_ = topo_->add_host("nsdns");
    topo_->link(player_, kForwarderAddr, dns_, std::string(kDnsmasqIp) + "/24");
    etc_ = std::make_unique<NetnsEtc>(player_, fmt::format("# test upstream\nnameserver {}\n", kDnsmasqIp));
  }

  // dig inside the player's namespace against the forwarder.
  CommandResult dig(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", player_, "dig", "+tries=1", "+time=2",
                                     "@127.0.0.1", "-p", kForwarderPort};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, 10s);
  }

  std::unique_ptr<NetnsTopology> topo_;
  std::unique_ptr<NetnsEtc> etc_;
  std::string player_;
  std::string dns_;
};

TEST_F(NameshieldSystem, AnswersDigThroughTheSystemsNameServer) {
  // multi.test lists an unroutable address first; the probe connects only to the second, where
  // a listener waits on port 443, so the forwarder puts it first.
  TempFile hosts("198.51.100.10 host.test\n198.51.100.7 multi.test\n198.18.53.2 multi.test\n");
  auto dnsmasq = ChildProcess::start(
      {.argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--addn-hosts=" + hosts.path(), "--listen-address=" + std::string(kDnsmasqIp), "--bind-interfaces",
                "--port=53", "--local=/test/", "--address=/rebind.test/192.168.1.10", "--local-ttl=300",
                "--user=root", "--pid-file=", "--log-facility=-"},
       .netns = dns_});
  ASSERT_TRUE(dnsmasq->wait_for("started", 5s)) << dnsmasq->output();
  auto listener = ChildProcess::start(
      {.argv = {"socat", "TCP-LISTEN:443,bind=198.18.53.2,reuseaddr,fork", "EXEC:/bin/true"}, .netns = dns_});

  auto forwarder = ChildProcess::start({.argv = {KESTRUNE_NAMESHIELD_BIN},
                                        .env = {{"PORT", kForwarderPort}, {"NO_COLOR", "1"}},
                                        .unset_env = {"KESTRUNE_LOG"},
                                        .netns = player_});
  ASSERT_TRUE(forwarder->wait_for("Tideway Nameshield listening on 127.0.0.1:5354", 5s)) << forwarder->output();

  auto a = dig({"host.test", "A"});
  ASSERT_EQ(a.status, 0) << a.output;
  EXPECT_NE(a.output.find("status: NOERROR"), std::string::npos) << a.output;
  EXPECT_TRUE(std::regex_search(a.output, std::regex(R"(host\.test\.\s+\d+\s+IN\s+A\s+198\.51\.100\.10)"))) << a.output;

  auto aaaa = dig({"host.test", "AAAA"});
  ASSERT_EQ(aaaa.status, 0) << aaaa.output;
  EXPECT_NE(aaaa.output.find("status: NOERROR"), std::string::npos) << aaaa.output;
  EXPECT_NE(aaaa.output.find("ANSWER: 0"), std::string::npos) << aaaa.output;

  auto multi = dig({"+short", "multi.test", "A"});
  ASSERT_EQ(multi.status, 0) << multi.output;
  EXPECT_EQ(multi.output, "198.18.53.2\n198.51.100.7\n");

  auto nx = dig({"nothing-here.test", "A"});
  ASSERT_EQ(nx.status, 0) << nx.output;
  EXPECT_NE(nx.output.find("status: NXDOMAIN"), std::string::npos) << nx.output;

  // A public name pointed at a private address gets no answer at all.
  auto rebind = dig({"rebind.test", "A"});
  EXPECT_NE(rebind.status, 0) << rebind.output;
  EXPECT_TRUE(forwarder->wait_for("All upstream resolvers failed or timed out", 3s)) << forwarder->output();
  const auto refused = forwarder->wait_for("All upstream resolvers failed or timed out", 0ms).value_or("");
  EXPECT_TRUE(std::regex_search(refused, std::regex(R"(ERROR kestrune_nameshield::server: Failed to resolve query from 127\.0\.0\.1:\d+: )")))
      << refused;

  // Twelve zero bytes: no answer, one ERROR line with the protocol error.
  const auto zeros = run_command(
      {"ip", "netns", "exec", player_, "python3", "-c",
       "import socket,sys\n"
       "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
       "s.settimeout(1)\n"
       "s.sendto(bytes(12),('127.0.0.1',5354))\n"
       "try:\n s.recv(1500)\n sys.exit(3)\n"
       "except socket.timeout:\n sys.exit(0)\n"});
  EXPECT_EQ(zeros.status, 0) << "the forwarder answered twelve zero bytes: " << zeros.output;
  EXPECT_TRUE(forwarder->wait_for(
      "DNS protocol error: DNS packet too short: expected at least 12 bytes, got 12", 2s))
      << forwarder->output();
  EXPECT_TRUE(forwarder->running());
}

TEST_F(NameshieldSystem, ExitsBeforeBindingWhenPortIsNotANumber) {
  auto forwarder = ChildProcess::start({.argv = {KESTRUNE_NAMESHIELD_BIN},
                                        .env = {{"PORT", "abc"}, {"NO_COLOR", "1"}},
                                        .netns = player_});
  EXPECT_EQ(forwarder->wait_exit(5s), 1);
  EXPECT_EQ(forwarder->output().find("listening"), std::string::npos) << forwarder->output();
  // Nothing was bound in the namespace.
  const auto sockets = run_command({"ip", "netns", "exec", player_, "ss", "-uln"});
  EXPECT_EQ(sockets.output.find("127.0.0.1:"), std::string::npos) << sockets.output;
}

}  // namespace
}  // namespace kestrune::testing
