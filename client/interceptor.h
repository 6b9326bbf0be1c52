#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "base/command_runner.h"

namespace kestrune::client {

using base::CommandRunner;
using base::SocketAddress;
using base::system_command_runner;

// Errors the interceptor makes itself (the others are the operating system's).
enum class InterceptorErrc {
  malformed_packet = 1,  // "Non-UDP or malformed IPv4 packet"
  write_zero,            // "failed to write whole buffer"
};
const std::error_category& interceptor_category() noexcept;
std::error_code make_error_code(InterceptorErrc e) noexcept;

struct OutboundDatagram {
  std::size_t length = 0;  // payload bytes copied into the caller's buffer
  SocketAddress destination;
};

// The tunnel's window onto the player's network stack. Shared by the outbound worker
// (reads) and the receive worker (injections).
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Nothing when no packet arrived within the poll time.
  virtual tl::expected<std::optional<OutboundDatagram>, std::error_code> read_outbound(std::span<std::uint8_t> buffer) = 0;
  virtual tl::expected<void, std::error_code> inject_inbound(std::span<const std::uint8_t> payload,
                                                             const SocketAddress& server) = 0;
  // Called once when the tunnel stops, before the engine tasks end.
  virtual void shutdown() = 0;
};

// An IPv4 UDP datagram as read from the device; `payload` points into the packet.
struct Ipv4UdpView {
  SocketAddress source;
  SocketAddress destination;
  std::span<const std::uint8_t> payload;
};

// Accepts only IPv4 packets carrying UDP whose lengths hold together; options, fragments and
// checksums are not examined.
std::optional<Ipv4UdpView> parse_ipv4_udp(std::span<const std::uint8_t> packet) noexcept;

// The one's-complement header checksum over `header` (its checksum field included as it is).
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) noexcept;

inline constexpr std::size_t kIpv4UdpHeaderLen = 28;
// Writes an IPv4 UDP packet from `from` to `to` (both IPv4) carrying `payload` into `out`,
// which must hold 28 + payload bytes; returns the packet length. UDP checksum left 0.
std::size_t build_ipv4_udp(std::span<const std::uint8_t> payload, const SocketAddress& from, const SocketAddress& to,
                           std::span<std::uint8_t> out) noexcept;

// For each game server, the local socket that last sent to it. Entries live as long as the
// table: a game talks to a handful of servers.
class NatTable {
 public:
  void record(const SocketAddress& server, const SocketAddress& local);
  // The exact server first, then any entry whose server has the same IP address.
  std::optional<SocketAddress> lookup(const SocketAddress& server) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<SocketAddress, SocketAddress> map_;
};

class LinuxTunInterceptor final : public Interceptor {
 public:
  static constexpr std::size_t kMaxPacket = 1500;

  // Opens /dev/net/tun as a layer-3 device `name` (IFF_TUN | IFF_NO_PI), gives it
  // `address`/24, MTU 1360, brings it up and sets loose reverse-path filtering on it.
  static tl::expected<std::shared_ptr<LinuxTunInterceptor>, std::string> create(
      const std::string& name, asio::ip::address_v4 address,
      std::shared_ptr<CommandRunner> runner = system_command_runner());

  // Wraps a descriptor that already behaves like the device (one packet per read and per
  // write), without configuring anything; the interceptor owns and closes it.
  static std::shared_ptr<LinuxTunInterceptor> adopt(int fd, const std::string& name, asio::ip::address_v4 address,
                                                    std::shared_ptr<CommandRunner> runner);

  ~LinuxTunInterceptor() override;
  LinuxTunInterceptor(const LinuxTunInterceptor&) = delete;
  LinuxTunInterceptor& operator=(const LinuxTunInterceptor&) = delete;

  tl::expected<std::optional<OutboundDatagram>, std::error_code> read_outbound(std::span<std::uint8_t> buffer) override;
  tl::expected<void, std::error_code> inject_inbound(std::span<const std::uint8_t> payload,
                                                     const SocketAddress& server) override;
  void shutdown() override;

  const std::string& name() const noexcept { return name_; }
  asio::ip::address_v4 address() const noexcept { return address_; }
  const NatTable& nat_table() const noexcept { return nat_; }

  // Sends one address through `device`; the gateway is only logged.
  static tl::expected<void, std::string> add_host_route(CommandRunner& runner, asio::ip::address_v4 address,
                                                        asio::ip::address_v4 gateway, const std::string& device);
  static tl::expected<void, std::string> add_host_route(asio::ip::address_v4 address, asio::ip::address_v4 gateway,
                                                        const std::string& device) {
    return add_host_route(*system_command_runner(), address, gateway, device);
  }
  // The error is why the route could not be removed (which may be that it is not there).
  static tl::expected<void, std::string> remove_host_route(CommandRunner& runner, asio::ip::address_v4 address);
  static tl::expected<void, std::string> remove_host_route(asio::ip::address_v4 address) {
    return remove_host_route(*system_command_runner(), address);
  }

 private:
  LinuxTunInterceptor(int fd, std::string name, asio::ip::address_v4 address, std::shared_ptr<CommandRunner> runner);

  static constexpr int kTxQueueLength = 8192;
  // An idle read waits this long for a packet or the shutdown's wake-up, or the shorter time
  // when no wake-up descriptor could be made.
  static constexpr int kIdlePollMs = 1000;
  static constexpr int kPollWithoutWakeMs = 100;

  int fd_;
  int wake_fd_;
  std::string name_;
  asio::ip::address_v4 address_;
  std::shared_ptr<CommandRunner> runner_;
  NatTable nat_;
};

}  // namespace kestrune::client

template <>
struct std::is_error_code_enum<kestrune::client::InterceptorErrc> : std::true_type {};
