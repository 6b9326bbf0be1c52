/*
 * Runs the built client program as a child process and checks what it prints and how it exits. The
 * cases cover the default routes with a clean exit on SIGINT, and IPv6 and redundancy settings
 * being accepted. They also cover an unparsable route being reported with a nonzero exit before
 * the ready line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/child_process.h"

namespace {

using kestrune::testing::ChildProcess;
using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> start_client(std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back("NO_COLOR", "1");
  env.emplace_back("KESTRUNE_LOG", "info");
  // Route variables a test does not set are removed from the child's environment, so values from
  // the shell running the tests cannot change the expected output.
  std::vector<std::string> unset = {"ROUTE_A", "ROUTE_B", "KESTRUNE_REDUNDANCY"};
  for (const auto& [name, value] : env) std::erase(unset, name);
  return ChildProcess::start({.argv = {KESTRUNE_CLIENT_BIN}, .env = env, .unset_env = unset});
}

TEST(ClientProgram, DefaultRoutesThenExitsCleanlyOnSigint) {
  auto p = start_client({});
  ASSERT_TRUE(p->wait_for("Tideway Client ready. Waiting for network traffic...", 10s)) << p->output();
  EXPECT_THAT(p->output(), ::testing::HasSubstr("INFO kestrune_client: Starting Tideway Client Multipath "
                                                "(Route A: 127.0.0.1:40001, Route B: 127.0.0.1:40002)"));
  p->send_signal(SIGINT);
  EXPECT_EQ(p->wait_exit(10s), 0) << p->output();
}

TEST(ClientProgram, AcceptsIpv6RouteAndRedundancySetting) {
  auto p = start_client({{"ROUTE_A", "[::1]:40001"}, {"ROUTE_B", "127.0.0.1:5555"}, {"KESTRUNE_REDUNDANCY", "fec"}});
  ASSERT_TRUE(p->wait_for("Tideway Client ready.", 10s)) << p->output();
  EXPECT_THAT(p->output(), ::testing::HasSubstr("(Route A: [::1]:40001, Route B: 127.0.0.1:5555)"));
  p->send_signal(SIGINT);
  EXPECT_EQ(p->wait_exit(10s), 0) << p->output();
}

TEST(ClientProgram, UnparsableRouteIsReportedAndFails) {
  // A host name, an address with no port, and a bracketed IPv6 address with no port must each be
  // rejected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ROUTE_A", "relay-a.example:443"}, {"ROUTE_A", "127.0.0.1"}, {"ROUTE_B", "[::1]"}};
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    auto p = start_client({{name, value}});
    const auto status = p->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_THAT(p->output(), ::testing::HasSubstr("Error: " + name + " is not a socket address: \"" + value + "\""));
    EXPECT_THAT(p->output(), ::testing::Not(::testing::HasSubstr("ready")));
  }
}

}  // namespace
