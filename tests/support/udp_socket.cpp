/*
 * Gives tests a blocking IPv4 UDP socket that can live in another network namespace. run_in_netns
 * moves only a short-lived helper thread into the namespace, and the socket is created there.
 * Every later call works on the descriptor from the caller's own thread. Addresses travel as
 * "a.b.c.d:port" text, converted by parse and format.
 */
#include "tests/support/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {
namespace {

sockaddr_in parse(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("address without port: " + text);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + text);
  return a;
}

std::string format(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

void run_in_netns(const std::string& netns, const std::function<void()>& fn) {
  if (netns.empty()) {
    fn();
    return;
  }
  std::exception_ptr error;
  // setns changes the namespace of the calling thread only, so a fresh thread takes the switch and
  // the test's threads stay where they are. Exceptions are carried back through error and rethrown
  // after join.
  std::thread t([&] {
    try {
      const int fd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("open netns " + netns + ": " + std::strerror(errno));
      const int r = setns(fd, CLONE_NEWNET);
      close(fd);
      if (r != 0) throw std::runtime_error("setns " + netns + ": " + std::strerror(errno));
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
}

UdpSocket::UdpSocket(const std::string& bind, const std::string& netns) {
  const sockaddr_in a = parse(bind);
  run_in_netns(netns, [&] { fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int buffer = 4 << 20;
  // Asks for a 4 MiB receive buffer (4 << 20 bytes). The result is not checked, so the socket
  // keeps working with the default size if the request is refused.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // errno is read before close, which could overwrite it.
    const std::string why = std::strerror(errno);
    close(fd_);
    throw std::runtime_error("bind " + bind + ": " + why);
  }
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

std::uint16_t UdpSocket::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string UdpSocket::address() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return format(a);
}

bool UdpSocket::send_to(const std::string& to, std::span<const std::uint8_t> bytes) const {
  const sockaddr_in a = parse(to);
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::receive(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Datagram d;
  // 65536 bytes hold any UDP payload; the vector is then cut to the received length.
  d.bytes.resize(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<std::size_t>(n));
  d.from = format(from);
  return d;
}

std::vector<Datagram> UdpSocket::drain(std::chrono::milliseconds quiet) const {
  std::vector<Datagram> out;
  while (auto d = receive(quiet)) out.push_back(std::move(*d));
  return out;
}

}  // namespace kestrune::testing
