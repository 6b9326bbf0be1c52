// The kestrune-nameshield program on loopback. Only queries that never reach an upstream are
// sent here (AAAA and malformed ones): the program's own upstreams are the system's and public
// resolvers, which tests outside a namespace must not touch.
#include <gtest/gtest.h>

#include "nameshield/codec.h"
#include "nameshield/tests/dns_test_util.h"
#include "nameshield/tests/fake_upstream.h"
#include "tests/support/child_process.h"

namespace kestrune::nameshield {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using namespace testing;

std::unique_ptr<ChildProcess> start_program(const std::string& port) {
  return ChildProcess::start({.argv = {KESTRUNE_NAMESHIELD_BIN}, .env = {{"PORT", port}, {"NO_COLOR", "1"}},
                              .unset_env = {"KESTRUNE_LOG"}});
}

TEST(NameshieldProgram, RefusesAnInvalidPortBeforeBinding) {
  for (const char* port : {"abc", "70000", ""}) {
    auto p = start_program(port);
    EXPECT_EQ(p->wait_exit(5s), 1) << port;
    // The exit can be seen before the last output is read.
    EXPECT_TRUE(p->wait_for("Error: invalid listen address 127.0.0.1:" + std::string(port), 2s)) << p->output();
    const auto out = p->output();
    EXPECT_EQ(out.find("Starting"), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

TEST(NameshieldProgram, ListensOnPortAndAnswersWhatNeedsNoUpstream) {
  const auto port = kestrune::testing::free_udp_port();
  auto p = start_program(std::to_string(port));
  const auto address = fmt::format("127.0.0.1:{}", port);
  ASSERT_TRUE(p->wait_for("INFO kestrune_nameshield::server: Tideway Nameshield listening on " + address, 5s))
      << p->output();
  EXPECT_NE(p->output().find("INFO kestrune_nameshield: Starting Kestrune Nameshield on " + address), std::string::npos);

  const auto server = *base::parse_socket_address(address);
  UdpClient client;
  const auto aaaa = make_query(0x7777, "www.example.com", 28, /*edns=*/true);
  client.send_to(server, aaaa);
  auto reply = client.receive(2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, nodata_reply(aaaa, *parse_query(aaaa)));

  client.send_to(server, std::vector<std::uint8_t>(12, 0));
  EXPECT_TRUE(p->wait_for(fmt::format("ERROR kestrune_nameshield::server: Failed to resolve query from 127.0.0.1:{}: "
                                      "DNS protocol error: DNS packet too short: expected at least 12 bytes, got 12",
                                      client.port()),
                          2s))
      << p->output();
  EXPECT_FALSE(client.receive(200ms));
  EXPECT_TRUE(p->running());
}

}  // namespace
}  // namespace kestrune::nameshield
