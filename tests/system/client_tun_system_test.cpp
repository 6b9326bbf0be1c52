// The TUN interceptor on a real device inside a network namespace: a real UDP socket sends
// into tun_ks0 and receives what the interceptor injects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "client/interceptor.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/udp_socket.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::NetnsTopology;
using kestrune::testing::UdpSocket;
using base::CommandResult;
using base::CommandRunner;
using base::system_command_runner;

// Runs every command for real and keeps the argument lists.
class RecordingSystemRunner final : public CommandRunner {
 public:
  tl::expected<CommandResult, std::string> run(const std::vector<std::string>& argv) override {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(argv);
    }
    return system_command_runner()->run(argv);
  }
  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TunInterceptorSystem, CarriesRealDatagramsBothWays) {
  if (const auto reason = kestrune::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun (TUN driver missing)";
  NetnsTopology topology;
  const auto player = topology.add_host("tun");
  const auto runner = std::make_shared<RecordingSystemRunner>();

  kestrune::testing::run_in_netns(player, [&] {
    auto created = LinuxTunInterceptor::create("tun_ks0", asio::ip::make_address_v4("10.16.0.2"), runner);
    ASSERT_TRUE(created) << created.error();
    auto tun = *created;
    using Argv = std::vector<std::string>;
    EXPECT_EQ(runner->commands(), (std::vector<Argv>{
                                      {"ip", "addr", "add", "10.16.0.2/24", "dev", "tun_ks0"},
                                      {"ip", "link", "set", "dev", "tun_ks0", "mtu", "1360", "up"},
                                      {"sysctl", "-w", "net.ipv4.conf.tun_ks0.rp_filter=2"},
                                  }));
    EXPECT_THAT(system_command_runner()->run({"sysctl", "-n", "net.ipv4.conf.tun_ks0.rp_filter"})->output,
                ::testing::StartsWith("2"));

    const auto server_ip = asio::ip::make_address_v4("198.18.5.9");
    ASSERT_TRUE(LinuxTunInterceptor::add_host_route(*runner, server_ip, asio::ip::make_address_v4("10.16.0.1"),
                                                    "tun_ks0"));
    EXPECT_THAT(system_command_runner()->run({"ip", "route", "get", "198.18.5.9"})->output,
                ::testing::HasSubstr("dev tun_ks0"));

    UdpSocket game("0.0.0.0:0");
    ASSERT_TRUE(game.send_to("198.18.5.9:27015", bytes_of("hello")));

    // The kernel may also put its own packets (IPv6 router solicitations) on a fresh device.
    std::optional<OutboundDatagram> got;
    std::array<std::uint8_t, 2048> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!got && std::chrono::steady_clock::now() < deadline) {
      auto r = tun->read_outbound(buffer);
      if (r && *r) got = **r;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->length)), "hello");
    EXPECT_EQ(base::format_socket_address(got->destination), "198.18.5.9:27015");
    EXPECT_EQ(tun->nat_table().lookup(got->destination), base::SocketAddress::v4({10, 16, 0, 2}, game.port()));

    // The answer comes from another port of the same server; the kernel accepts the packet
    // only if its header checksum is right.
    ASSERT_TRUE(tun->inject_inbound(bytes_of("world"), *base::parse_socket_address("198.18.5.9:27016")));
    const auto answer = game.receive(3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, bytes_of("world"));
    EXPECT_EQ(answer->from, "198.18.5.9:27016");

    (void)LinuxTunInterceptor::remove_host_route(*runner, server_ip);
    EXPECT_THAT(system_command_runner()->run({"ip", "route", "get", "198.18.5.9"})->output,
                ::testing::Not(::testing::HasSubstr("tun_ks0")));

    tun.reset();
    created = tl::unexpected(std::string("released"));
    EXPECT_EQ(runner->commands().back(), (Argv{"ip", "link", "set", "dev", "tun_ks0", "down"}));
    // The device is not persistent: it goes away with its descriptor.
    EXPECT_NE(system_command_runner()->run({"ip", "link", "show", "tun_ks0"})->exit_status, 0);
  });
}

}  // namespace
}  // namespace kestrune::client
