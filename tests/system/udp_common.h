// Socket and figure helpers shared by the game programs of the namespace tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

inline bool parse_addr(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// Large buffers: a burst from the game or the tunnel must not be dropped by the test's own socket.
inline int udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::uint64_t percentile(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Binds one socket per address and answers every datagram to its sender, one thread each;
// `seen(sender)` is called before each answer. Returns false (after printing why) if an address
// is bad or taken; the threads run until the process ends.
// A UDP socket bound to `address` (ADDR:PORT); -1 after printing why not.
inline int bound_udp_socket(const std::string& address) {
  sockaddr_in sa{};
  if (!parse_addr(address, sa)) {
    std::fprintf(stderr, "bad address %s\n", address.c_str());
    return -1;
  }
  const int fd = udp_socket();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "bind %s: %s\n", address.c_str(), std::strerror(errno));
    return -1;
  }
  return fd;
}

template <typename OnSender>
bool start_echo(const std::vector<std::string>& binds, OnSender seen, std::vector<std::thread>& threads) {
  for (const auto& b : binds) {
    const int fd = bound_udp_socket(b);
    if (fd < 0) return false;
    threads.emplace_back([fd, seen] {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        seen(from);
        ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  return true;
}

}  // namespace kestrune::testing
