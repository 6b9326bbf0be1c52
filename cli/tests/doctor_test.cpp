/*
 * Tests the doctor against a built world: relays on loopback that answer real handshakes, a line
 * server answering as the daemon, a command runner with canned replies, and a temporary directory
 * holding a resolvectl script. Each test builds a World, may break one part, runs run_doctor to
 * completion and inspects the Check list or its rendered text. The cgroup2 mount check reads this
 * machine and is judged in its own case. The last tests cover exit status, rendering and the
 * merging of the daemon's environment file.
 */
#include "cli/doctor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/tests/line_server.h"
#include "client/tests/fake_relay.h"
#include "client/tests/fake_resolver.h"
#include "client/tests/run_sync.h"
#include "client/relay_probe.h"
#include "proto/handshake.h"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using client::testing::run_sync;
using namespace std::chrono_literals;

// Answers every handshake init with the key pair it holds, from its own thread.
class AnsweringRelay {
 public:
  // relay_ and keys_ are declared before thread_, so both are constructed before the thread starts
  // using them.
  explicit AnsweringRelay(const proto::StaticKeyPair& keys, std::int64_t clock_skew_us = 0)
      : keys_(keys), thread_([this, clock_skew_us] {
          // The 50 ms receive timeout bounds how long the loop takes to notice stop_.
          while (!stop_) {
            auto d = relay_.receive_from(50ms);
            if (!d) continue;
            std::array<std::uint8_t, proto::kHandshakeLen> out{};
            // Adds clock_skew_us to the wall clock so the relay's time stamp runs ahead; 1'500'000
            // puts it 1.5 s ahead.
            const auto now = static_cast<std::uint64_t>(static_cast<std::int64_t>(base::wall_clock_us()) + clock_skew_us);
            // Anything answer_handshake rejects gets no reply, just as from a relay that is down.
            if (proto::answer_handshake(keys_.secret, d->bytes, out, now)) relay_.send_to_port(out, d->from_port);
          }
        }) {}
  // Setting stop_ before join lets the loop end at its next timeout. The join happens before
  // relay_ is destroyed, which matters because the thread still uses it.
  ~AnsweringRelay() {
    stop_ = true;
    thread_.join();
  }
  base::SocketAddress address() const { return relay_.address(); }

 private:
  client::testing::LoopbackRelay relay_;
  proto::StaticKeyPair keys_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
base::SocketAddress closed_port() {
  // Binds a loopback socket only to learn a free port, then closes it, leaving an address that
  // nothing answers on.
  std::optional<client::testing::LoopbackRelay> gone;
  gone.emplace();
  const auto address = gone->address();
  gone.reset();
  return address;
}

std::string key_text(const proto::Key& key) {
  std::string text;
  // Two lower-case hex digits per byte, so {0x0a, 0xff} gives "0aff"; this is the form written
  // into relay_public_key.
  for (const auto byte : key) text += fmt::format("{:02x}", byte);
  return text;
}

class FakeRunner final : public base::CommandRunner {
 public:
  std::map<std::string, tl::expected<base::CommandResult, std::string>> replies;
  std::vector<std::string> asked;
  // Looks replies up by the argv joined with single spaces and records every request in asked. A
  // command with no reply fails the way a missing program would.
  tl::expected<base::CommandResult, std::string> run(const std::vector<std::string>& argv) override {
    const auto line = fmt::format("{}", fmt::join(argv, " "));
    asked.push_back(line);
    if (auto it = replies.find(line); it != replies.end()) return it->second;
    return tl::unexpected(std::string("No such file or directory"));
  }
};

// Canned output that makes each command-based check pass; a case breaks one check by changing or
// erasing one entry.
std::shared_ptr<FakeRunner> healthy_runner() {
  auto r = std::make_shared<FakeRunner>();
  r->replies["iptables -t mangle -S OUTPUT"] = base::CommandResult{0, "-P OUTPUT ACCEPT\n"};
  r->replies["iptables -t nat -S OUTPUT"] = base::CommandResult{0, "-P OUTPUT ACCEPT\n"};
  r->replies["iptables -m cgroup --help"] = base::CommandResult{0, "...\ncgroup match options:\n[!] --path path\n"};
  r->replies["systemctl is-active systemd-resolved"] = base::CommandResult{0, "active\n"};
  return r;
}

// The reply the daemon's line server sends to every line, ended by a newline.
constexpr std::string_view kPong =
    R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false,"message":"PONG"})" "\n";

struct World {
  fs::path dir;
  proto::StaticKeyPair keys = proto::generate_static_keypair();
  std::optional<AnsweringRelay> relay_a, relay_b;
  std::optional<testing::LineServer> daemon;
  DoctorOptions options;

  // mkdtemp gives each World its own directory, so the sockets and bin of one case never meet
  // those of another.
  World() {
    char tmpl[] = "/tmp/ks-doctor-XXXXXX";
    dir = ::mkdtemp(tmpl);
    relay_a.emplace(keys);
    // Relay B runs 40'000 µs (40 ms) ahead. The unbroken case expects no failure, so a skew this
    // small must still pass the clock check.
    relay_b.emplace(keys, 40'000);
    daemon.emplace(dir / "kestrune.sock", std::string(kPong));
    options.tun_device = "/dev/null";  // opens as a present TUN device does
    options.is_root = true;
    options.runner = healthy_runner();
    options.socket_path = dir / "kestrune.sock";
    options.system_socket_path = dir / "system.sock";
    options.tunnel.relay_server_a = fmt::format("{}", relay_a->address());
    options.tunnel.relay_server_b = fmt::format("{}", relay_b->address());
    options.tunnel.relay_public_key = key_text(keys.public_key);
    // Two attempts of 300 ms each keep a silent relay from stalling a case for long.
    options.probe_attempts = 2;
    options.probe_timeout = 300ms;
    options.discovery.lookup.resolvers = {};  // never a public resolver
    options.discovery.lookup.timeout = 300ms;
    fs::create_directories(dir / "bin");
    // An executable script whose only job is to be found on search_path by the resolvectl check.
    std::ofstream(dir / "bin/resolvectl") << "#!/bin/sh\n";
    fs::permissions(dir / "bin/resolvectl", fs::perms::owner_all);
    options.search_path = (dir / "bin").string();
  }
  ~World() {
    // The daemon's socket lives in dir, so its server is stopped before the directory is removed.
    daemon.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // Valid only while options.runner still holds the FakeRunner set in the constructor.
  FakeRunner& runner() { return static_cast<FakeRunner&>(*options.runner); }
  std::vector<Check> run() { return run_sync(run_doctor(options)); }
};

// The mount of this machine's /sys/fs/cgroup is what it is: that check is left out of the
// comparisons below and has its own case.
bool is_cgroup_check(const Check& c) { return c.text.find("cgroup2 mount") != std::string::npos; }

// Table test: every case starts from a fresh healthy World, breaks one thing, and lists the check
// texts that must fail.
TEST(Doctor, EachCheckFailsAloneAndSaysHowToMendIt) {
  struct Case {
    const char* name;
    std::function<void(World&)> break_it;
    std::vector<std::string> failing;  // the start of each failing check's text
  };
  const Case cases[] = {
      {"nothing broken", [](World&) {}, {}},
      {"no TUN", [](World& w) { w.options.tun_device = w.dir / "no-tun"; }, {"TUN device"}},
      {"no mangle table", [](World& w) { w.runner().replies["iptables -t mangle -S OUTPUT"] = base::CommandResult{3, ""}; },
       {"iptables mangle table"}},
      {"no nat table", [](World& w) { w.runner().replies.erase("iptables -t nat -S OUTPUT"); }, {"iptables nat table"}},
      {"no cgroup match", [](World& w) { w.runner().replies["iptables -m cgroup --help"] = base::CommandResult{2, "usage"}; },
       {"iptables cgroup match"}},
      {"no resolvectl", [](World& w) { fs::remove(w.dir / "bin/resolvectl"); }, {"resolvectl"}},
      {"resolved stopped",
       [](World& w) { w.runner().replies["systemctl is-active systemd-resolved"] = base::CommandResult{3, "inactive\n"}; },
       {"systemd-resolved"}},
      {"no daemon", [](World& w) { w.daemon.reset(); }, {"the daemon is not running"}},
      {"relay A down", [](World& w) { w.options.tunnel.relay_server_a = fmt::format("{}", closed_port()); },
       {"relay A"}},
      {"relay B silent", [](World& w) { w.relay_b.reset(); }, {"relay B"}},
      {"wrong key",
       [](World& w) { w.options.tunnel.relay_public_key = key_text(proto::generate_static_keypair().public_key); },
       {"relay A", "relay B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.break_it(world);
    const auto checks = world.run();
    SCOPED_TRACE(render_checks(checks));
    // A check whose text starts with a listed prefix must fail with a fix ending in "."; every
    // other check must not fail. "wrong key" lists both relays because one key serves both.
    for (const auto& check : checks) {
      if (is_cgroup_check(check)) continue;
      const bool should_fail = std::any_of(c.failing.begin(), c.failing.end(),
                                           [&](const std::string& f) { return check.text.starts_with(f); });
      if (should_fail) {
        EXPECT_EQ(check.mark, Check::Mark::Fail) << check.text;
        EXPECT_TRUE(check.fix.ends_with(".")) << check.fix;
      } else {
        EXPECT_NE(check.mark, Check::Mark::Fail) << check.text;
      }
    }
    // Each listed prefix must also match some check, so a check that disappears instead of failing
    // is caught.
    for (const auto& f : c.failing) {
      EXPECT_TRUE(std::any_of(checks.begin(), checks.end(), [&](const Check& k) { return k.text.starts_with(f); })) << f;
    }
  }
}

TEST(Doctor, RelaysGiveTheirRoundTripAndClockOffset) {
  World world;
  const auto checks = world.run();
  const auto screen = render_checks(checks);
  EXPECT_NE(screen.find(fmt::format("✓ relay A {} answers the handshake in ", world.relay_a->address())),
            std::string::npos) << screen;
  EXPECT_NE(screen.find(fmt::format("✓ relay B {} answers the handshake in ", world.relay_b->address())),
            std::string::npos) << screen;
  EXPECT_NE(screen.find("✓ clock offset from the relays: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("· relays TXT record: not used"), std::string::npos) << screen;
  EXPECT_NE(screen.find("✓ daemon answers at "), std::string::npos) << screen;

  // The relay's clock 1.5 s ahead (inside what the handshake accepts): the offset is shown and
  // named, and a game still goes, since the tunnel corrects its time stamps by it.
  World skewed;
  // The emplace destroys the 40 ms relay and starts one 1.5 s ahead on a new port, so the address
  // option is set again next.
  skewed.relay_b.emplace(skewed.keys, 1'500'000);
  skewed.options.tunnel.relay_server_b = fmt::format("{}", skewed.relay_b->address());
  // Probes directly first to confirm the offset is seen, within 0.2 s of 1.5 s, before judging the
  // doctor's check.
  const auto probe = run_sync(client::probe_relay(skewed.relay_b->address(), skewed.keys.public_key, 2, 300ms));
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->clock_offset_us);
  EXPECT_NEAR(static_cast<double>(*probe->clock_offset_us), 1.5e6, 2e5);
  const auto skewed_checks = skewed.run();
  const auto clock = std::find_if(skewed_checks.begin(), skewed_checks.end(),
                                   [](const Check& c) { return c.text.starts_with("clock offset"); });
  ASSERT_NE(clock, skewed_checks.end());
  // The clock check fails and names relay B, yet needed is false, so on its own it does not raise
  // the exit status.
  EXPECT_EQ(clock->mark, Check::Mark::Fail);
  EXPECT_NE(clock->text.find("(relay B)"), std::string::npos) << clock->text;
  EXPECT_FALSE(clock->needed);
}

TEST(Doctor, TxtRecordIsCheckedWhenTheRelaysComeFromIt) {
  World world;
  // A record of the form "nodes=A,B;key=hex", which the resolver returns for the relays' TXT
  // query.
  const auto record = fmt::format("nodes={},{};key={}", world.relay_a->address(), world.relay_b->address(),
                                  key_text(world.keys.public_key));
  client::testing::FakeResolver resolver(client::testing::answer_with(record));
  // Clearing the tunnel variables leaves discovery as the only source of relays and key.
  world.options.tunnel = {};
  world.options.discovery.lookup.resolvers = {resolver.address()};
  auto checks = world.run();
  auto screen = render_checks(checks);
  EXPECT_NE(screen.find("✓ relays TXT record "), std::string::npos) << screen;
  EXPECT_NE(screen.find(fmt::format("✓ relay A {} answers", world.relay_a->address())), std::string::npos) << screen;
  EXPECT_FALSE(resolver.queries().empty());

  // No resolver answers and no key is set: the record fails and nothing is probed.
  world.options.discovery.lookup.resolvers = {};
  checks = world.run();
  screen = render_checks(checks);
  EXPECT_NE(screen.find("✗ relays TXT record "), std::string::npos) << screen;
  EXPECT_NE(screen.find("✗ no relay key configured. "), std::string::npos) << screen;
  // With no key nothing is probed, so no relay line appears; an exit status of 1 shows that at
  // least one failure is needed.
  EXPECT_EQ(screen.find("relay A"), std::string::npos) << screen;
  EXPECT_EQ(doctor_exit_status(checks), 1);
}

TEST(Doctor, NotRootSkipsWhatOnlyRootCanSeeAndCgroupCheckReadsTheMount) {
  World world;
  world.options.is_root = false;
  world.options.cgroup_root = world.dir;  // a directory of the ordinary file system
  const auto checks = world.run();
  const auto screen = render_checks(checks);
  EXPECT_NE(screen.find("· iptables mangle table: needs root"), std::string::npos) << screen;
  EXPECT_NE(screen.find("· iptables nat table: needs root"), std::string::npos) << screen;
  // The cgroup check fails for a directory that is not a cgroup2 mount.
  EXPECT_NE(screen.find(fmt::format("✗ {} is not a cgroup2 mount. ", world.dir.string())), std::string::npos) << screen;
  // When not root, no "-S" listing command is run at all; those checks are only skipped.
  for (const auto& asked : world.runner().asked) EXPECT_EQ(asked.find("-S"), std::string::npos) << asked;
}

TEST(Doctor, ExitStatusCountsOnlyWhatAGameNeeds) {
  using M = Check::Mark;
  EXPECT_EQ(doctor_exit_status({{M::Pass, "a", "", true}, {M::Skip, "b", "why", true}}), 0);
  // A failing check that is not needed leaves the status at 0.
  EXPECT_EQ(doctor_exit_status({{M::Pass, "a", "", true}, {M::Fail, "dns", "fix.", false}}), 0);
  EXPECT_EQ(doctor_exit_status({{M::Fail, "tun", "fix.", true}, {M::Pass, "b", "", false}}), 1);
  // Pass shows only the text, Fail joins text and fix with ". ", and Skip joins text and reason
  // with ": ".
  EXPECT_EQ(render_checks({{M::Pass, "a", "", true}, {M::Fail, "b", "Do c.", true}, {M::Skip, "d", "e", true}}),
            "✓ a\n✗ b. Do c.\n· d: e\n");
}

TEST(DaemonEnvironment, FileValuesUnlessTheProcessSetsThem) {
  // Leading blanks, spaces around "=", and single or double quotes are stripped; comments, unknown
  // keys and lines without "=" are ignored.
  const std::string_view file =
      "# the relays\n"
      "RELAY_SERVER_A=198.18.1.2:443\n"
      "  RELAY_SERVER_B = \"198.18.2.2:443\"\n"
      "RELAY_PUBLIC_KEY='abc'\n"
      "OTHER=1\n"
      "no equals sign\n";
  client::TunnelEnvironment process;
  process.relay_server_b = "127.0.0.1:9";
  const auto env = merge_tunnel_environment(file, process);
  EXPECT_EQ(env.relay_server_a, "198.18.1.2:443");
  // The process's own value wins over the file's.
  EXPECT_EQ(env.relay_server_b, "127.0.0.1:9");
  EXPECT_EQ(env.relay_public_key, "abc");
  // A variable set in neither source stays unset.
  EXPECT_FALSE(env.relay_server);
  EXPECT_EQ(merge_tunnel_environment("", {}).relay_server_a, std::nullopt);
}

}  // namespace
}  // namespace kestrune::cli
