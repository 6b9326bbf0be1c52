/*
 * Gives tests a UDP endpoint on the loopback interface that plays a relay: the test reads what the
 * client sent, with a timeout, and replies by hand. receive_from keeps the sender's port, receive
 * and drain drop it, and send_to_port uses that port to answer the client's socket. The socket
 * lives exactly as long as the object, which is why copying is deleted.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/socket_address.h"

namespace kestrune::client::testing {

// A relay stand-in: a UDP socket on 127.0.0.1 that the test reads and writes by hand.
class LoopbackRelay {
 public:
  LoopbackRelay() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // sin_port is still zero, so bind let the kernel pick a free port; getsockname reads that port
    // back so address() reports the real one.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = base::SocketAddress::v4(0x7F000001, ntohs(sa.sin_port));
  }
  ~LoopbackRelay() { ::close(fd_); }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  base::SocketAddress address() const { return address_; }

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint16_t from_port = 0;  // the client socket it came from, for answering
  };
  std::optional<Datagram> receive_from(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d;
    // recvfrom cuts a datagram longer than 2048 bytes to this size; the vector is then shrunk to
    // the count actually read.
    d.bytes.resize(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    d.from_port = ntohs(from.sin_port);
    return d;
  }
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) {
    auto d = receive_from(timeout);
    if (!d) return std::nullopt;
    return std::move(d->bytes);
  }
  // Stops at the first quiet period with nothing to read, so with 0ms it returns only datagrams
  // already queued and never waits.
  std::vector<std::vector<std::uint8_t>> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto d = receive(quiet)) out.push_back(std::move(*d));
    return out;
  }
  // To a client socket on this machine, by port.
  void send_to_port(std::span<const std::uint8_t> bytes, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  base::SocketAddress address_;
};

}  // namespace kestrune::client::testing
