#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrune::testing {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::string from;  // "a.b.c.d:port"
};

// An IPv4 UDP socket for tests, optionally created inside a network namespace made by
// NetnsTopology (it stays there while the test's own threads keep their namespace).
class UdpSocket {
 public:
  // `bind` as "198.18.1.2:0"; `netns` the full namespace name, empty for the test's own.
  explicit UdpSocket(const std::string& bind, const std::string& netns = "");
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const noexcept { return fd_; }
  std::uint16_t port() const;
  std::string address() const;
  bool send_to(const std::string& to, std::span<const std::uint8_t> bytes) const;
  std::optional<Datagram> receive(std::chrono::milliseconds timeout) const;
  // Everything that arrives within `quiet` of the previous datagram.
  std::vector<Datagram> drain(std::chrono::milliseconds quiet) const;

 private:
  int fd_ = -1;
};

// Runs `fn` on a thread that has entered network namespace `netns`; returns when it is done.
// Sockets made inside stay in that namespace.
void run_in_netns(const std::string& netns, const std::function<void()>& fn);

}  // namespace kestrune::testing
