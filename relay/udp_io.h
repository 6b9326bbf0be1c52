#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

#include "base/socket_address.h"
#include "relay/forwarder_core.h"

namespace kestrune::relay {

// `v6_socket`: the datagram leaves an IPv6 socket, which reaches IPv4 peers through mapped addresses.
socklen_t to_sockaddr(const SocketAddress& a, bool v6_socket, sockaddr_storage& out) noexcept;
SocketAddress from_sockaddr(const sockaddr_storage& s) noexcept;

// Datagrams collected while a batch of received ones is handled, then written with as few
// sendmmsg calls as the sockets allow. Order is kept per socket, which is all that UDP keeps anyway.
class SendBatch {
 public:
  static constexpr std::size_t kCapacity = 128;
  using FailureHandler = std::function<void(const Send&, std::error_code)>;

  explicit SendBatch(FailureHandler on_failure) : on_failure_(std::move(on_failure)) {}

  // The bytes of `s` must stay valid until flush().
  void add(int fd, bool v6_socket, const Send& s) noexcept;
  void flush() noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  struct Entry {
    int fd = -1;
    Send send;
  };
  void send_run(std::size_t count) noexcept;

  FailureHandler on_failure_;
  std::array<Entry, kCapacity> entries_{};
  std::array<bool, kCapacity> done_{};
  std::size_t count_ = 0;
  // One sendmmsg run at a time: entries of the same socket, in order.
  std::array<mmsghdr, kCapacity> msgs_{};
  std::array<iovec, kCapacity> iov_{};
  std::array<sockaddr_storage, kCapacity> addrs_{};
  std::array<std::size_t, kCapacity> run_{};
  std::array<bool, kCapacity> v6_{};
};

}  // namespace kestrune::relay
