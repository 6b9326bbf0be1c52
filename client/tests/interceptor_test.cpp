/*
 * Exercises the Linux TUN interceptor path. parse_ipv4_udp pulls source, destination and payload
 * out of raw IPv4 UDP packets, and NatTable remembers which local socket last sent to each server.
 * LinuxTunInterceptor reads outbound packets from the device, recording that mapping, and injects
 * answers rebuilt as IPv4 UDP packets. A Unix datagram socket pair stands in for the device
 * descriptor, and RecordingRunner captures the ip commands the interceptor runs. read_outbound
 * yields an error for a malformed packet, an empty value when idle or shut down, and otherwise the
 * payload length and destination; inject_inbound needs a mapping from an earlier read to address
 * its packet.
 */
#include "client/interceptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/log_capture.h"

#include "base/bytes.h"
#include "base/log.h"

namespace kestrune::client {
namespace {

using base::SocketAddress;
using Bytes = std::vector<std::uint8_t>;
using base::CommandResult;
using base::CommandRunner;

SocketAddress addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddress::v4({a, b, c, d}, port);
}

// Reads two hex digits per byte; a trailing odd digit is skipped because the loop needs both
// characters of a pair.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// An IPv4 UDP packet from 10.16.0.2:40000 to 198.51.100.7:27015; `ihl_words` > 5 adds options.
Bytes udp_packet(std::string_view payload, int ihl_words = 5, std::optional<std::uint16_t> udp_len = std::nullopt,
                 std::uint8_t protocol = 17) {
  // Example: ihl_words 6 gives a 24-byte IP header, so the UDP header starts at offset 24 and
  // bytes 20 to 23 are options.
  const std::size_t ihl = static_cast<std::size_t>(ihl_words) * 4;
  Bytes p(ihl + 8 + payload.size(), 0);
  // Version 4 goes in the high nibble and the header length in 32-bit words in the low nibble.
  p[0] = static_cast<std::uint8_t>(0x40 | ihl_words);
  // Total length covers the IP header, the UDP header and the payload; TTL and protocol follow at
  // offsets 8 and 9.
  base::store_be16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = protocol;
  const std::uint8_t src[4] = {10, 16, 0, 2}, dst[4] = {198, 51, 100, 7};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  for (std::size_t i = 20; i < ihl; ++i) p[i] = 0x01;  // NOP options
  base::store_be16(p.data() + ihl, 40000);
  base::store_be16(p.data() + ihl + 2, 27015);
  // An explicit udp_len lets a case claim a UDP length that disagrees with the bytes actually
  // present.
  base::store_be16(p.data() + ihl + 4, udp_len.value_or(static_cast<std::uint16_t>(8 + payload.size())));
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + 8));
  return p;
}

std::string text_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Ipv4UdpParser, AcceptsOnlyWellFormedIpv4Udp) {
  Bytes ipv6 = udp_packet("payload");
  ipv6[0] = 0x60;
  Bytes padded = udp_packet("abcd");  // bytes after the UDP length are link padding, not payload
  padded.insert(padded.end(), {0xEE, 0xEE, 0xEE});
  // udp_packet("") is 28 bytes; dropping one leaves 27, one byte short of a complete UDP header.
  Bytes short27 = udp_packet("");
  short27.pop_back();

  struct Case {
    const char* name;
    Bytes packet;
    std::optional<std::string> payload;  // nothing: rejected
  };
  const std::vector<Case> cases = {
      {"plain", udp_packet("hello"), "hello"},
      {"options, header length 6", udp_packet("opt", 6), "opt"},
      {"UDP length larger than the packet", udp_packet("abc", 5, 8 + 4), std::nullopt},
      {"UDP length exactly 8", udp_packet("", 5, 8), ""},
      {"UDP length 8 with bytes behind it", udp_packet("junk", 5, 8), ""},
      {"UDP length below 8", udp_packet("abc", 5, 7), std::nullopt},
      {"27 bytes", short27, std::nullopt},
      {"TCP", udp_packet("tcp-ish", 5, std::nullopt, 6), std::nullopt},
      {"IPv6", ipv6, std::nullopt},
      {"trailing padding", padded, "abcd"},
      {"header length beyond the packet", udp_packet("x", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = c.packet;
    // With 15 words the header claims 60 bytes; cutting the 69-byte packet to 40 keeps the IPv4
    // fields but puts the header end beyond the data.
    if (std::string_view(c.name) == "header length beyond the packet") packet.resize(40);
    const auto view = parse_ipv4_udp(packet);
    // Acceptance must match first, so a case expected to be rejected never reaches the payload and
    // address checks.
    ASSERT_EQ(view.has_value(), c.payload.has_value());
    if (!view) continue;
    EXPECT_EQ(text_of(view->payload), *c.payload);
    EXPECT_EQ(view->source, addr(10, 16, 0, 2, 40000));
    EXPECT_EQ(view->destination, addr(198, 51, 100, 7, 27015));
  }
}

TEST(Ipv4UdpParser, RejectsEveryTruncation) {
  const auto packet = udp_packet("0123456789");
  // The packet is 38 bytes, so every prefix from 0 to 37 bytes must be rejected.
  for (std::size_t n = 0; n < packet.size(); ++n) {
    EXPECT_FALSE(parse_ipv4_udp(std::span(packet).first(n))) << n;
  }
}

TEST(NatTable, RecordsLatestLocalAndFallsBackToOtherPort) {
  NatTable nat;
  const auto server = addr(198, 51, 100, 7, 27015);
  const auto first_local = addr(10, 16, 0, 2, 40000);
  const auto second_local = addr(10, 16, 0, 2, 40001);
  EXPECT_FALSE(nat.lookup(server));

  nat.record(server, first_local);
  EXPECT_EQ(nat.lookup(server), first_local);
  // The server answers from 27016 although the game sent to 27015.
  EXPECT_EQ(nat.lookup(addr(198, 51, 100, 7, 27016)), first_local);
  // Only the port may differ: a different server address finds nothing.
  EXPECT_FALSE(nat.lookup(addr(198, 51, 100, 8, 27015)));

  // A second local socket talking to the same server takes over its answers.
  nat.record(server, second_local);
  EXPECT_EQ(nat.lookup(server), second_local);
  // The second record replaced the first instead of adding an entry.
  EXPECT_EQ(nat.size(), 1u);
}

// Records argument lists instead of running anything; answers with a fixed result.
class RecordingRunner final : public CommandRunner {
 public:
  // Tests reassign this between calls to change what later runs return.
  tl::expected<CommandResult, std::string> result = CommandResult{};
  tl::expected<CommandResult, std::string> run(const std::vector<std::string>& argv) override {
    // The lock serialises recording with commands(), which hands out a copy made under the same
    // lock.
    std::lock_guard lock(mutex_);
    commands_.push_back(argv);
    return result;
  }
  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
};

struct CapturedLog : kestrune::testing::LogCapture {
  CapturedLog() : LogCapture("debug") {}
};

// A datagram socket pair stands in for the device: one packet per read and per write.
class FakeDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // SOCK_DGRAM keeps message boundaries, so each write arrives as one whole packet, as a TUN
    // read would.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    runner_ = std::make_shared<RecordingRunner>();
    // fds[0] becomes the device side owned by the interceptor; peer_ stays with the test to play
    // the kernel's end.
    tun_ = LinuxTunInterceptor::adopt(fds[0], "tun_test", asio::ip::make_address_v4("10.16.0.2"), runner_);
  }
  void TearDown() override {
    // The interceptor is released first so its teardown command runs through the runner while the
    // peer end is still open.
    tun_.reset();
    ::close(peer_);
  }
  void write_packet(const Bytes& p) { ASSERT_EQ(::write(peer_, p.data(), p.size()), static_cast<ssize_t>(p.size())); }
  std::optional<Bytes> read_injected() {
    Bytes buf(4096);
    // MSG_DONTWAIT makes an empty queue return -1 at once, so a test can assert that nothing was
    // injected without blocking.
    const auto n = ::recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  int peer_ = -1;
  std::shared_ptr<RecordingRunner> runner_;
  std::shared_ptr<LinuxTunInterceptor> tun_;
};

TEST_F(FakeDevice, ReadRecordsMappingAndInjectWritesExactPacket) {
  write_packet(udp_packet("ping"));
  std::array<std::uint8_t, 2048> buf{};
  // The outer expected reports a malformed packet; the inner optional is empty when nothing was
  // read.
  const auto got = tun_->read_outbound(buf);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->length, 4u);
  EXPECT_EQ(text_of(std::span(buf).first(4)), "ping");
  EXPECT_EQ((*got)->destination, addr(198, 51, 100, 7, 27015));
  EXPECT_EQ(tun_->nat_table().lookup(addr(198, 51, 100, 7, 27015)), addr(10, 16, 0, 2, 40000));

  const Bytes hi = {'h', 'i'};
  ASSERT_TRUE(tun_->inject_inbound(hi, addr(198, 51, 100, 7, 27015)));
  const auto injected = read_injected();
  ASSERT_TRUE(injected);
  // The injected packet must match these bytes exactly, header fields and payload alike.
  EXPECT_EQ(*injected, from_hex("4500001e0000400040110683c63364070a10000269879c40000a00006869"));
  // The header sums to all ones when its checksum is right; the UDP checksum is left zero.
  EXPECT_EQ(ipv4_header_checksum(std::span(*injected).first(20)), 0);
  // Offset 26 is the 20-byte IP header plus 6, the UDP checksum field.
  EXPECT_EQ(base::load_be16(injected->data() + 26), 0);
}

TEST_F(FakeDevice, InjectFromOtherPortReachesRecordedSocket) {
  write_packet(udp_packet("q"));
  std::array<std::uint8_t, 2048> buf{};
  ASSERT_TRUE(tun_->read_outbound(buf));
  // The server replies from 27016 while the recorded send went to 27015; the NatTable fallback
  // still finds the local socket.
  ASSERT_TRUE(tun_->inject_inbound(Bytes{'a'}, addr(198, 51, 100, 7, 27016)));
  const auto injected = read_injected();
  ASSERT_TRUE(injected);
  EXPECT_EQ(base::load_be16(injected->data() + 20), 27016);  // source port: the answering port
  // Offset 22 is the destination port, restored to the game's 40000, and bytes 16 to 19 the
  // destination address.
  EXPECT_EQ(base::load_be16(injected->data() + 22), 40000);
  EXPECT_EQ(Bytes(injected->begin() + 16, injected->begin() + 20), (Bytes{10, 16, 0, 2}));
}

TEST_F(FakeDevice, UnknownServerIsDroppedWithWarning) {
  CapturedLog log;
  // No outbound read happened, so the table is empty; inject_inbound still reports success and
  // only drops the packet.
  ASSERT_TRUE(tun_->inject_inbound(Bytes{'x'}, addr(203, 0, 113, 9, 53)));
  EXPECT_FALSE(read_injected());
  EXPECT_THAT(log.text(), ::testing::HasSubstr(
                              "WARN kestrune_client::interceptor: inject_inbound: no NAT mapping found for server "
                              "203.0.113.9:53, dropping packet"));
}

TEST_F(FakeDevice, MalformedPacketIsAnErrorAndIdleReadTimesOut) {
  write_packet(udp_packet("tcp", 5, std::nullopt, 6));
  std::array<std::uint8_t, 2048> buf{};
  const auto bad = tun_->read_outbound(buf);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Non-UDP or malformed IPv4 packet");
  // A rejected packet leaves the NAT table untouched.
  EXPECT_EQ(tun_->nat_table().size(), 0u);

  const auto start = std::chrono::steady_clock::now();
  const auto idle = tun_->read_outbound(buf);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());
  // An idle read returns empty only after waiting, here at least 90 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST_F(FakeDevice, ShutdownEndsAWaitingReadAndEveryLaterOne) {
  std::array<std::uint8_t, 2048> buf{};
  std::optional<bool> got_nothing;
  std::thread reader([&] {
    const auto r = tun_->read_outbound(buf);
    // got_nothing stays unset if the read never returns; join makes the thread's write visible
    // here.
    got_nothing = r && !*r;
  });
  // Gives the reader time to block inside read_outbound before shutdown is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tun_->shutdown();
  reader.join();
  EXPECT_EQ(got_nothing, true);
  // A packet still queued is read; an empty device no longer waits.
  write_packet(udp_packet("late"));
  // Shutdown does not discard queued packets: this one is still returned.
  const auto late = tun_->read_outbound(buf);
  ASSERT_TRUE(late && *late);
  const auto start = std::chrono::steady_clock::now();
  const auto idle = tun_->read_outbound(buf);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  // After shutdown an empty device answers at once instead of waiting, well within 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(FakeDevice, ReadCopiesOnlyWhatFitsTheBuffer) {
  write_packet(udp_packet("0123456789"));
  std::array<std::uint8_t, 4> small{};
  // The 10-byte payload is cut to the 4 bytes that fit, and length reports the copied count, not
  // 10.
  const auto got = tun_->read_outbound(small);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->length, 4u);
  EXPECT_EQ(text_of(small), "0123");
}

TEST_F(FakeDevice, ReleaseTakesTheDeviceDown) {
  // Keeps the runner alive after the interceptor is destroyed so its commands can be inspected.
  auto runner = runner_;
  tun_.reset();
  ASSERT_EQ(runner->commands().size(), 1u);
  // Destroying the last reference runs exactly one command, taking tun_test down.
  EXPECT_EQ(runner->commands()[0], (std::vector<std::string>{"ip", "link", "set", "dev", "tun_test", "down"}));
}

TEST(HostRoute, RunsIpRouteAndReportsFailures) {
  const auto address = asio::ip::make_address_v4("198.51.100.7");
  const auto gateway = asio::ip::make_address_v4("10.16.0.1");
  RecordingRunner runner;
  // The default CommandResult counts as success.
  EXPECT_TRUE(LinuxTunInterceptor::add_host_route(runner, address, gateway, "tun_ks0"));
  runner.result = CommandResult{.exit_status = 2};
  const auto failed = LinuxTunInterceptor::add_host_route(runner, address, gateway, "tun_ks0");
  ASSERT_FALSE(failed);
  // A nonzero exit status becomes an error naming the command and the status.
  EXPECT_EQ(failed.error(), "ip route replace exited with status: 2");
  runner.result = tl::unexpected(std::string("No such file or directory"));
  const auto not_started = LinuxTunInterceptor::add_host_route(runner, address, gateway, "tun_ks0");
  ASSERT_FALSE(not_started);
  // When the runner itself fails, its message is passed through unchanged.
  EXPECT_EQ(not_started.error(), "No such file or directory");
  // The removal reports a failure the same way; what it means is the caller's to decide.
  const auto not_removed = LinuxTunInterceptor::remove_host_route(runner, address);
  ASSERT_FALSE(not_removed);
  EXPECT_EQ(not_removed.error(), "No such file or directory");

  const std::vector<std::string> add = {"ip", "route", "replace", "198.51.100.7/32", "dev", "tun_ks0"};
  const std::vector<std::string> del = {"ip", "route", "del", "198.51.100.7/32"};
  // Every attempt is recorded, failures included, and the gateway does not appear in the add
  // command.
  EXPECT_EQ(runner.commands(), (std::vector<std::vector<std::string>>{add, add, add, del}));
}

}  // namespace
}  // namespace kestrune::client
