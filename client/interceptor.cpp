/*
 * Connects the player's network stack to the tunnel through a Linux TUN device. read_outbound
 * takes one IPv4 UDP packet the game sent into the device and records in the NatTable which local
 * socket sent to which server. It then hands the caller the payload and the server. inject_inbound
 * turns a server's payload back into an IPv4 UDP packet addressed to the recorded local socket and
 * writes it to the device. Reads are non-blocking, waiting in poll on the device and on an eventfd
 * that shutdown signals. create opens and configures the device through the CommandRunner, and
 * adopt wraps an existing descriptor.
 */
#include "client/interceptor.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/log.h"

namespace kestrune::client {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_client::interceptor");
  return l;
}

// Maps each InterceptorErrc to its text; a value outside the enum falls through to a generic
// message.
class InterceptorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "interceptor"; }
  std::string message(int ev) const override {
    switch (static_cast<InterceptorErrc>(ev)) {
      case InterceptorErrc::malformed_packet:
        return "Non-UDP or malformed IPv4 packet";
      case InterceptorErrc::write_zero:
        return "failed to write whole buffer";
    }
    return "interceptor error";
  }
};

// Reads errno at call time, so it must directly follow the failing call, with nothing in between
// that can change errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

SocketAddress v4_of(const std::uint8_t* addr, std::uint16_t port) {
  return SocketAddress::v4(std::array<std::uint8_t, 4>{addr[0], addr[1], addr[2], addr[3]}, port);
}

}  // namespace

const std::error_category& interceptor_category() noexcept {
  static const InterceptorCategory category;
  return category;
}

std::error_code make_error_code(InterceptorErrc e) noexcept { return {static_cast<int>(e), interceptor_category()}; }

// Packets of 27 bytes or less cannot hold a 20-byte IPv4 header plus an 8-byte UDP header. The
// header length is the low nibble in 32-bit words (0x45 gives 20), and byte 9 must be 17 (UDP).
// With a 20-byte header and UDP length 108, the payload is the 100 bytes from offset 28 and the
// packet must hold at least 128 bytes; bytes past that are ignored.
std::optional<Ipv4UdpView> parse_ipv4_udp(std::span<const std::uint8_t> p) noexcept {
  if (p.size() <= 27 || (p[0] >> 4) != 4) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (p.size() < ihl + 8 || p[9] != 17) return std::nullopt;
  const std::size_t udp_len = base::load_be16(p.data() + ihl + 4);
  if (udp_len < 8 || p.size() < ihl + udp_len) return std::nullopt;
  const std::uint8_t* udp = p.data() + ihl;
  return Ipv4UdpView{
      .source = v4_of(p.data() + 12, base::load_be16(udp)),
      .destination = v4_of(p.data() + 16, base::load_be16(udp + 2)),
      .payload = p.subspan(ihl + 8, udp_len - 8),
  };
}

// Adds big-endian 16-bit words, with an odd last byte as the high byte. It folds carries back into
// the low 16 bits (0x23456 becomes 0x3458) and complements. Over a header whose checksum field is
// zero, the result is the value to store there.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) noexcept {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += base::load_be16(header.data() + i);
  if (header.size() % 2 != 0) sum += std::uint32_t{header.back()} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::size_t build_ipv4_udp(std::span<const std::uint8_t> payload, const SocketAddress& from, const SocketAddress& to,
                           std::span<std::uint8_t> out) noexcept {
  const std::size_t total = kIpv4UdpHeaderLen + payload.size();
  std::uint8_t* p = out.data();
  // Zeroing leaves the IP checksum field 0 for the computation below, and leaves the UDP checksum
  // 0.
  std::memset(p, 0, kIpv4UdpHeaderLen);
  // Version 4 with a 5-word (20-byte) header; byte 9 below is protocol 17 (UDP).
  p[0] = 0x45;
  // A 100-byte payload gives 128 here and a UDP length of 108 below.
  base::store_be16(p + 2, static_cast<std::uint16_t>(total));
  base::store_be16(p + 6, 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = 17;
  // Copies 4 address bytes from each SocketAddress, so both must be IPv4.
  std::memcpy(p + 12, from.addr.data(), 4);
  std::memcpy(p + 16, to.addr.data(), 4);
  // The checksum covers only the 20-byte IP header and needs the length and addresses in place
  // first; the UDP fields written after it are outside it.
  base::store_be16(p + 10, ipv4_header_checksum(std::span<const std::uint8_t>(p, 20)));
  base::store_be16(p + 20, from.port);
  base::store_be16(p + 22, to.port);
  base::store_be16(p + 24, static_cast<std::uint16_t>(payload.size() + 8));
  if (!payload.empty()) std::memcpy(p + kIpv4UdpHeaderLen, payload.data(), payload.size());
  return total;
}

// The latest local socket to send to a server replaces any earlier one.
void NatTable::record(const SocketAddress& server, const SocketAddress& local) {
  std::unique_lock lock(mutex_);
  map_.insert_or_assign(server, local);
}

std::optional<SocketAddress> NatTable::lookup(const SocketAddress& server) const {
  std::shared_lock lock(mutex_);
  if (const auto it = map_.find(server); it != map_.end()) return it->second;
  // Game servers often answer from a port other than the one they were sent to.
  for (const auto& [known, local] : map_) {
    if (known.family == server.family && known.addr == server.addr) return local;
  }
  return std::nullopt;
}

std::size_t NatTable::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

// If eventfd fails, wake_fd_ is -1: read_outbound then polls the device alone with the shorter
// timeout, and shutdown does nothing.
LinuxTunInterceptor::LinuxTunInterceptor(int fd, std::string name, asio::ip::address_v4 address,
                                         std::shared_ptr<CommandRunner> runner)
    : fd_(fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      name_(std::move(name)),
      address_(address),
      runner_(std::move(runner)) {
  // Reads try the device before waiting on it, so a backlog drains without a poll per packet.
  // Writes to the device never wait either way: it queues or drops.
  if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

tl::expected<std::shared_ptr<LinuxTunInterceptor>, std::string> LinuxTunInterceptor::create(
    const std::string& name, asio::ip::address_v4 address, std::shared_ptr<CommandRunner> runner) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::system_category().message(errno));

  ifreq request{};
  // Truncated to IFNAMSIZ − 1 bytes so the name in the zeroed request stays nul-terminated.
  std::memcpy(request.ifr_name, name.data(), std::min<std::size_t>(name.size(), IFNAMSIZ - 1));
  // IFF_NO_PI: reads and writes carry the bare IP packet, which parse_ipv4_udp and build_ipv4_udp
  // expect.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (const int rc = ::ioctl(fd, TUNSETIFF, &request); rc < 0) {
    ::close(fd);
    // The message carries the ioctl's return value, not errno.
    return tl::unexpected(fmt::format("ioctl TUNSETIFF failed with code {}", rc));
  }

  // The kernel queues packets for the reader on the device's transmit queue (500 by default):
  // a game bursting while the worker thread waits for a core would overflow it within a few
  // milliseconds. A refusal leaves the default in place.
  if (const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); control >= 0) {
    ifreq queue{};
    // TUNSETIFF writes the device's name back into `request`, so the queue length is set on the
    // device actually opened.
    std::memcpy(queue.ifr_name, request.ifr_name, IFNAMSIZ);
    queue.ifr_qlen = kTxQueueLength;
    (void)::ioctl(control, SIOCSIFTXQLEN, &queue);
    ::close(control);
  }

  // Their outcome is not checked: an address already present or a missing sysctl key must
  // not stop the tunnel, and a device that did not come up shows itself by carrying nothing.
  const std::string ip = address.to_string();
  runner->run({"ip", "addr", "add", fmt::format("{}/24", ip), "dev", name});
  runner->run({"ip", "link", "set", "dev", name, "mtu", "1360", "up"});
  // Loose reverse-path filtering: injected packets come from arbitrary game-server addresses.
  runner->run({"sysctl", "-w", fmt::format("net.ipv4.conf.{}.rp_filter=2", name)});

  // The constructor is private, hence new rather than std::make_shared; the object owns fd from
  // here.
  return std::shared_ptr<LinuxTunInterceptor>(new LinuxTunInterceptor(fd, name, address, std::move(runner)));
}

std::shared_ptr<LinuxTunInterceptor> LinuxTunInterceptor::adopt(int fd, const std::string& name,
                                                                asio::ip::address_v4 address,
                                                                std::shared_ptr<CommandRunner> runner) {
  // Configures nothing, yet the destructor still runs the command that brings the link named
  // `name` down.
  return std::shared_ptr<LinuxTunInterceptor>(new LinuxTunInterceptor(fd, name, address, std::move(runner)));
}

// Brings the link down by name, then closes the device and the eventfd.
LinuxTunInterceptor::~LinuxTunInterceptor() {
  runner_->run({"ip", "link", "set", "dev", name_, "down"});
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void LinuxTunInterceptor::shutdown() {
  // Ends a read waiting on an idle device now, and every later one at once.
  const std::uint64_t one = 1;
  // Nothing reads the eventfd, so its counter stays non-zero and it stays readable for every later
  // poll.
  if (wake_fd_ >= 0) (void)::write(wake_fd_, &one, sizeof one);
}

tl::expected<std::optional<OutboundDatagram>, std::error_code> LinuxTunInterceptor::read_outbound(
    std::span<std::uint8_t> buffer) {
  // Packets land in a local buffer; only the payload reaches the caller's.
  std::array<std::uint8_t, kMaxPacket> packet{};
  // A packet already queued is taken at once; only an empty device is waited on.
  auto n = ::read(fd_, packet.data(), packet.size());
  // EAGAIN, EWOULDBLOCK and EINTR mean nothing could be read yet and lead to the wait; any other
  // failure is returned.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return tl::unexpected(last_os_error());
  if (n < 0) {
    // The stop comes through the wake-up, so an idle device costs one wake-up a second, not ten.
    std::array<pollfd, 2> waits{{{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    // With no eventfd only the device is polled, for the shorter time.
    const int ready = ::poll(waits.data(), wake_fd_ >= 0 ? 2 : 1, wake_fd_ >= 0 ? kIdlePollMs : kPollWithoutWakeMs);
    if (ready < 0) {
      if (errno == EINTR) return std::nullopt;
      return tl::unexpected(last_os_error());
    }
    // A timeout, a wake-up from shutdown without a packet, or a device reporting no readable data
    // all yield nothing.
    if (ready == 0 || (waits[0].revents & POLLIN) == 0) return std::nullopt;
    n = ::read(fd_, packet.data(), packet.size());
    // A packet announced by poll but not readable after all yields nothing rather than an error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    if (n < 0) return tl::unexpected(last_os_error());
  }

  const auto view = parse_ipv4_udp(std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)));
  // Anything other than IPv4 UDP is reported as an error rather than skipped, so the caller
  // decides whether to go on.
  if (!view) return tl::unexpected(make_error_code(InterceptorErrc::malformed_packet));

  // Recorded before the payload is handed out, so the server's reply can be injected back to the
  // socket that sent this packet.
  nat_.record(view->destination, view->source);
  // A payload longer than `buffer` is cut to fit; length reports the bytes copied, not the
  // original size.
  const std::size_t copied = std::min(view->payload.size(), buffer.size());
  if (copied != 0) std::memcpy(buffer.data(), view->payload.data(), copied);
  return OutboundDatagram{.length = copied, .destination = view->destination};
}

tl::expected<void, std::error_code> LinuxTunInterceptor::inject_inbound(std::span<const std::uint8_t> payload,
                                                                        const SocketAddress& server) {
  const auto local = nat_.lookup(server);
  // A server with no mapping, or an IPv6 address on either side, is dropped and reported as
  // success, so it is not an error for the caller.
  if (!local || !server.is_v4() || !local->is_v4()) {
    log()->warn("inject_inbound: no NAT mapping found for server {}, dropping packet", server);
    return {};
  }
  log()->debug("inject_inbound: injecting {} bytes ({} -> {}) into TUN", payload.size(), server, *local);

  // The IPv4 total length is 16 bits; anything longer cannot be expressed as one packet.
  if (payload.size() > 0xFFFF - kIpv4UdpHeaderLen) return tl::unexpected(std::make_error_code(std::errc::message_size));
  // Sized to exactly the 28 + payload bytes build_ipv4_udp requires.
  std::vector<std::uint8_t> packet(kIpv4UdpHeaderLen + payload.size());
  build_ipv4_udp(payload, server, *local, packet);

  std::size_t written = 0;
  // Retries on EINTR and continues after a short write; a write of 0 bytes would loop forever, so
  // it is an error instead.
  while (written < packet.size()) {
    const auto n = ::write(fd_, packet.data() + written, packet.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    if (n == 0) return tl::unexpected(make_error_code(InterceptorErrc::write_zero));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<void, std::string> LinuxTunInterceptor::add_host_route(CommandRunner& runner,
                                                                    asio::ip::address_v4 address,
                                                                    asio::ip::address_v4 gateway,
                                                                    const std::string& device) {
  log()->info("Adding host route: {} via {} ({})", address.to_string(), gateway.to_string(), device);
  // replace adds the /32 route or overwrites an existing one for the same address, so repeating it
  // does not fail.
  const std::vector<std::string> argv = {"ip", "route", "replace", fmt::format("{}/32", address.to_string()), "dev",
                                         device};
  const auto r = runner.run(argv);
  // A failure to run the command and a non-zero exit are both errors, the latter carrying its
  // status.
  if (!r) return tl::unexpected(r.error());
  if (r->exit_status != 0) return tl::unexpected(fmt::format("ip route replace exited with status: {}", r->exit_status));
  return {};
}

tl::expected<void, std::string> LinuxTunInterceptor::remove_host_route(CommandRunner& runner,
                                                                       asio::ip::address_v4 address) {
  log()->info("Removing host route for {}", address.to_string());
  const auto r = runner.run({"ip", "route", "del", fmt::format("{}/32", address.to_string())});
  if (!r) return tl::unexpected(r.error());
  if (r->exit_status != 0) return tl::unexpected(fmt::format("ip route del exited with status: {}", r->exit_status));
  return {};
}

}  // namespace kestrune::client
