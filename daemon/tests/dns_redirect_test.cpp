/*
 * Tests enable_dns and disable_dns against a scripted runner: each test sets the output of pgrep,
 * systemctl, cat of resolv.conf, the default route and resolvectl, runs the coroutine on an
 * IoThread, then checks the exact commands recorded by take, the reply, the log, whether the
 * forwarder's UDP port is bound, and the recovery journal. Enabling first looks for a separate
 * Nameshield or a local resolver and refuses with a Portuguese reply and an English log line. As
 * root it then saves the link's resolvectl settings, points them at the forwarder and inserts an
 * iptables NAT redirect, all of which disabling undoes. The fixture also disables in its
 * destructor.
 */
#include "daemon/dns_redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "daemon/recovery.h"
#include "daemon/tests/system_change_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"

namespace kestrune::daemon {
namespace {

using kestrune::testing::LogCapture;
using testing::Commands;
using testing::IoThread;
using testing::ScriptedRunner;
using ::testing::HasSubstr;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

const Argv kPgrep{"pgrep", "-x", "smartdns"};
const Argv kSystemctl{"systemctl", "is-active", "smartdns"};
const Argv kCat{"cat", "/etc/resolv.conf"};
const Argv kDefaultRoute{"ip", "route", "show", "default"};

// Builds the iptables argv expected for inserting ("-I", at position 1) or deleting ("-D") the NAT
// rule that sends UDP port 53 to the given port. The "! --uid-owner 0" match leaves root's own
// queries alone. For example, redirect("-D", 5300) ends in "--to-ports 5300" and has no "1".
Argv redirect(const char* op, std::uint16_t port) {
  Argv argv{"iptables", "-t", "nat", op, "OUTPUT"};
  if (std::string(op) == "-I") argv.push_back("1");
  for (const char* a : {"-p", "udp", "--dport", "53", "-m", "owner", "!", "--uid-owner", "0", "-j", "REDIRECT", "--to-ports"})
    argv.push_back(a);
  argv.push_back(std::to_string(port));
  return argv;
}

// True when nothing holds the UDP address, that is, the forwarder's socket is closed.
bool udp_port_free(std::uint16_t port) {
  // A private io_context keeps the probe independent of the fixture's IoThread, and the socket
  // closes when it leaves scope, so the probe never holds the port afterwards.
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  // If open fails, ec is set and bind fails too, so any error reads as "port taken".
  s.open(asio::ip::udp::v4(), ec);
  s.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

struct DnsRedirect : ::testing::Test {
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>(runner, true);
  // The forwarder string and nameshield_addr share this port, so the expected argv and log text
  // match what enable_dns uses.
  std::uint16_t port = kestrune::testing::free_udp_port();
  std::string forwarder = "127.0.0.1:" + std::to_string(port);
  IoThread io;

  DnsRedirect() {
    state->nameshield_addr = base::SocketAddress::v4(0x7F000001, port);
    // The default replies make enabling succeed: a public nameserver, a default route naming eth0,
    // and link settings that disable must later restore unchanged.
    runner->answer(kCat, "# generated\nnameserver 198.18.0.53\n");
    runner->answer(kDefaultRoute, "default via 198.18.0.1 dev eth0 proto dhcp src 198.18.0.10 metric 100\n");
    runner->answer({"resolvectl", "dns", "eth0"}, "Link 2 (eth0): 198.18.0.53 198.18.0.54\n");
    runner->answer({"resolvectl", "domain", "eth0"}, "Link 2 (eth0): lan ~corp\n");
  }
  ~DnsRedirect() override { io.run(disable_dns(state)); }
  tl::expected<void, std::string> enable() { return io.run(enable_dns(state)); }
  void disable() { io.run(disable_dns(state)); }
};

TEST_F(DnsRedirect, RefusalsNameTheReasonAndChangeNothing) {
  struct Case {
    std::string name;
    std::string pgrep, systemctl, resolv_conf;
    std::string reply;
  };
  const Case cases[] = {
      {"local caching resolver", "", "inactive\n", "nameserver 127.0.1.1\n",
       "Nameshield integrado não ativado: o sistema já usa um resolvedor DNS local (127.0.1.1)."},
      {"IPv6 loopback after a public server", "", "", "search lan\nnameserver 198.18.0.53\nnameserver ::1\n",
       "Nameshield integrado não ativado: o sistema já usa um resolvedor DNS local (::1)."},
      {"first local one wins, indented", "", "", "  nameserver 127.0.0.53\n\tnameserver   127.9.9.9 \nnameserver 127.0.0.2\n",
       "Nameshield integrado não ativado: o sistema já usa um resolvedor DNS local (127.9.9.9)."},
      {"separate server process", "4242\n", "", "nameserver 127.0.1.1\n",
       "Nameshield integrado não ativado: Nameshield já está em execução neste sistema."},
      {"separate server service", "  \n", "active\n", "",
       "Nameshield integrado não ativado: Nameshield já está em execução neste sistema."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->answer(kPgrep, c.pgrep);
    runner->answer(kSystemctl, c.systemctl);
    runner->answer(kCat, c.resolv_conf);
    LogCapture logs;
    const auto result = enable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.reply);
    // The log carries the reason without the reply's final period, e.g. "Nameshield já está em
    // execução neste sistema." is matched without its ".".
    const auto reason = c.reply.substr(std::string("Nameshield integrado não ativado: ").size());
    EXPECT_THAT(logs.text(), HasSubstr("Built-in Nameshield not enabled: " + reason.substr(0, reason.size() - 1)));
    const auto calls = runner->take();
    // A refusal runs only the detection commands: no resolvectl, no iptables.
    for (const auto& call : calls) EXPECT_TRUE(call == kPgrep || call == kSystemctl || call == kCat);
    EXPECT_FALSE(state->dns_active);
    EXPECT_TRUE(udp_port_free(port));
  }
}

TEST_F(DnsRedirect, ResolversThatAreNotLocalOrAreTheResolvedStubDoNotRefuse) {
  const std::string files[] = {
      "nameserver 127.0.0.53\n",
      "# nameserver 127.0.0.1\n; nameserver ::1\nnameserver 198.18.0.53\n",
      "nameserver localhost\nnameserver 127.0.0.1.5\nnameserver\n",
      "",
  };
  // Each file must yield no local resolver: the resolved stub, lines commented with # or ;, values
  // that are not plain addresses (localhost, 127.0.0.1.5), a bare keyword, and an empty file.
  for (const auto& text : files) EXPECT_EQ(find_local_resolver(text), std::nullopt) << text;
}

TEST_F(DnsRedirect, ProgramsThatCannotStartCountAsNoSeparateServer) {
  // A detection program that fails to start is read as "no separate server", so enabling goes
  // ahead.
  runner->cannot_start({"pgrep"});
  runner->cannot_start({"systemctl"});
  EXPECT_TRUE(enable());
  EXPECT_TRUE(state->dns_active);
}

TEST_F(DnsRedirect, OrdinaryUserOnlyDetectsAndReportsActive) {
  state->is_root = false;
  LogCapture logs;
  EXPECT_TRUE(enable());
  EXPECT_TRUE(state->dns_active);
  // Without root only detection runs and nothing binds the port, yet dns_active is reported true.
  // Disabling then runs no command at all.
  EXPECT_EQ(runner->take(), (Commands{kPgrep, kSystemctl, kCat}));
  EXPECT_TRUE(udp_port_free(port));
  EXPECT_THAT(logs.text(), HasSubstr("Not running as root/admin: cannot configure DNS"));
  disable();
  EXPECT_FALSE(state->dns_active);
  EXPECT_TRUE(runner->take().empty());
}

TEST_F(DnsRedirect, RootSavesSetsRedirectsAndRestoresExactly) {
  LogCapture logs;
  ASSERT_TRUE(enable());
  EXPECT_TRUE(state->dns_active);
  // The order is detection, the default route to find the device, reading the current DNS and
  // domains, setting the forwarder and the "~." routing domain, then inserting the redirect.
  EXPECT_EQ(runner->take(), (Commands{kPgrep, kSystemctl, kCat, kDefaultRoute,
                                      {"resolvectl", "dns", "eth0"},
                                      {"resolvectl", "domain", "eth0"},
                                      {"resolvectl", "dns", "eth0", forwarder},
                                      {"resolvectl", "domain", "eth0", "~."},
                                      redirect("-I", port)}));
  EXPECT_FALSE(udp_port_free(port)) << "the forwarder listens";
  EXPECT_THAT(logs.text(), HasSubstr("Configuring resolvectl for interface eth0 to " + forwarder));
  EXPECT_THAT(logs.text(), HasSubstr("System DNS redirected to Kestrune Nameshield"));

  // A second request only answers.
  ASSERT_TRUE(enable());
  // While active, a second enable returns success without running anything.
  EXPECT_TRUE(runner->take().empty());

  disable();
  EXPECT_FALSE(state->dns_active);
  // Saved values come back as separate arguments, in the order they were read.
  EXPECT_EQ(runner->take(), (Commands{{"resolvectl", "dns", "eth0", "198.18.0.53", "198.18.0.54"},
                                      {"resolvectl", "domain", "eth0", "lan", "~corp"},
                                      redirect("-D", port)}));
  EXPECT_TRUE(udp_port_free(port)) << "the forwarder's socket is closed once SET_DNS false returns";
  EXPECT_THAT(logs.text(), HasSubstr("Restoring resolvectl settings for interface eth0"));
  EXPECT_THAT(logs.text(), HasSubstr("System DNS restored to default ISP/gateway"));

  // Off again without anything saved: only the redirect removal runs.
  disable();
  EXPECT_EQ(runner->take(), (Commands{redirect("-D", port)}));
}

TEST_F(DnsRedirect, LinkWithoutSettingsOfItsOwnIsRestoredWithOneEmptyArgument) {
  // An empty DNS list and a domain query that cannot run are both restored with a single empty
  // argument.
  runner->answer({"resolvectl", "dns", "eth0"}, "Link 2 (eth0):\n");
  runner->cannot_start({"resolvectl", "domain", "eth0"});
  ASSERT_TRUE(enable());
  runner->take();
  disable();
  EXPECT_EQ(runner->take(), (Commands{{"resolvectl", "dns", "eth0", ""}, {"resolvectl", "domain", "eth0", ""},
                                      redirect("-D", port)}));
}

TEST_F(DnsRedirect, DefaultRouteWithoutADeviceLeavesResolvectlAloneButStillRedirects) {
  // With no "dev" in the route there is no link to configure, so resolvectl is neither read nor
  // set.
  runner->answer(kDefaultRoute, "default via 198.18.0.1 proto static\n");
  ASSERT_TRUE(enable());
  EXPECT_EQ(runner->take(), (Commands{kPgrep, kSystemctl, kCat, kDefaultRoute, redirect("-I", port)}));
  disable();
  EXPECT_EQ(runner->take(), (Commands{redirect("-D", port)}));
}

TEST_F(DnsRedirect, AddressInUseIsReportedAndNothingIsChanged) {
  asio::io_context other;
  // Holding the port before enable makes the bind fail after the detection commands and before any
  // system change.
  asio::ip::udp::socket holder(other, {asio::ip::make_address_v4("127.0.0.1"), port});
  LogCapture logs;
  const auto result = enable();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Não foi possível iniciar o Nameshield em " + forwarder + ": Address already in use");
  EXPECT_THAT(logs.text(), HasSubstr("Failed to bind Nameshield on " + forwarder + ": Address already in use"));
  EXPECT_EQ(runner->take(), (Commands{kPgrep, kSystemctl, kCat}));
  EXPECT_FALSE(state->dns_active);
}

TEST_F(DnsRedirect, StateFileHoldsTheRedirectAndSavedSettingsWhileActive) {
  // The journal path sits in a subdirectory that does not exist yet.
  char tmpl[] = "/tmp/ks-daemon-journal-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const auto file = dir / "run" / "daemon-state.json";
  state->recovery = std::make_shared<RecoveryJournal>(file);
  ASSERT_TRUE(enable());
  const auto record = decode_recovery_record(testing::read_file(file));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->dns_redirect_port, port);
  ASSERT_TRUE(record->saved_link_dns);
  EXPECT_EQ(record->saved_link_dns->dns, (std::vector<std::string>{"198.18.0.53", "198.18.0.54"}));
  // The record holds saved DNS servers, so the file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  disable();
  // Disabling removes the file once nothing is left to undo.
  EXPECT_FALSE(fs::exists(file)) << "nothing left to undo";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::daemon
