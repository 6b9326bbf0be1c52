#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/socket_address.h"

namespace kestrune::nameshield::testing {

// A DNS server on 127.0.0.1 for resolver tests: answers every query with the configured
// records after a delay, or stays silent. Runs on its own thread; stops when destroyed.
class FakeUpstream {
 public:
  struct Behaviour {
    std::vector<std::array<std::uint8_t, 4>> addresses;  // A records, in this order
    std::uint32_t ttl = 300;
    std::uint8_t rcode = 0;
    std::chrono::milliseconds delay{0};
    bool silent = false;
    std::optional<std::vector<std::uint8_t>> raw;  // sent as it is instead of an answer
    // Sent at once with another transaction id, before the real answer (if any): a forged reply.
    std::optional<std::array<std::uint8_t, 4>> forged_first;
    // How the forged reply differs from a genuine one instead of its id (it gets the query's id).
    std::function<void(std::vector<std::uint8_t>&)> forge;
  };

  explicit FakeUpstream(Behaviour behaviour);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  base::SocketAddress address() const { return address_; }
  int queries() const { return queries_.load(); }
  int replies() const { return replies_.load(); }
  void set_behaviour(Behaviour behaviour);

 private:
  void loop();

  int fd_ = -1;
  base::SocketAddress address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<int> replies_{0};
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::thread thread_;
};

}  // namespace kestrune::nameshield::testing

namespace kestrune::nameshield::testing {

// A stub resolver's socket on 127.0.0.1.
class UdpClient {
 public:
  UdpClient();
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  std::uint16_t port() const { return port_; }
  void send_to(const base::SocketAddress& to, const std::vector<std::uint8_t>& bytes) const;
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kestrune::nameshield::testing
