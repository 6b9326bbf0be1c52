/*
 * Runs a scripted DNS server and a client socket on loopback for resolver tests. FakeUpstream
 * binds an ephemeral UDP port and answers from a background thread. That thread queues each reply
 * with a due time and sends it when due, so a delayed answer never blocks later queries. Each
 * query works from a copy of the behaviour taken under the mutex, while the query and reply
 * counters are atomics the test thread reads. UdpClient is a bound loopback socket that sends
 * datagrams and waits for one with a timeout.
 */
#include "nameshield/tests/fake_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "nameshield/tests/dns_test_util.h"

namespace kestrune::nameshield::testing {

// Binding port 0 lets the kernel choose a free port, which getsockname reads back into sa.
FakeUpstream::FakeUpstream(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("fake upstream: cannot bind");
  }
  address_ = base::SocketAddress::v4(0x7F000001, ntohs(sa.sin_port));
  // The thread starts only once fd_ and address_ are set, since loop uses fd_ at once.
  thread_ = std::thread([this] { loop(); });
}

// loop checks stop_ at least every 10 ms, so join returns promptly. The socket is closed after
// join so the thread never uses a closed descriptor.
FakeUpstream::~FakeUpstream() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

// Applies only to queries received after the swap; replies already queued keep their bytes.
void FakeUpstream::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = std::move(behaviour);
}

void FakeUpstream::loop() {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Pending> pending;
  while (!stop_) {
    const auto now = Clock::now();
    // replies_ counts datagrams actually sent, so tests can wait for a delayed or forged reply to
    // leave.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due <= now) {
        ::sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
        ++replies_;
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    // Waits at most 10 ms, or less when a reply falls due sooner: a reply due in 3 ms gives 3, and
    // an overdue one gives 0.
    int wait_ms = 10;
    for (const auto& p : pending) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
      wait_ms = std::clamp(static_cast<int>(left), 0, wait_ms);
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) <= 0) continue;
    std::uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    ++queries_;
    // The behaviour is copied under the lock and then used unlocked, so set_behaviour on a test
    // thread never races the reply built here.
    Behaviour b;
    {
      std::lock_guard lock(mutex_);
      b = behaviour_;
    }
    const std::span<const std::uint8_t> query(buf, static_cast<std::size_t>(n));
    // The forged reply is queued due now and ahead of the genuine one, so it goes first even when
    // the delay is zero. Without a forge callback its id is the query's plus one, wrapping at
    // 0xFFFF.
    if (b.forged_first) {
      auto forged = make_response(query, {a_record(*b.forged_first, b.ttl)});
      if (b.forge) {
        b.forge(forged);
      } else {
        base::store_be16(forged.data(), static_cast<std::uint16_t>(id_of(forged) + 1));
      }
      pending.push_back({Clock::now(), from, std::move(forged)});
    }
    // A silent upstream still sends the forged reply queued above.
    if (b.silent) continue;
    std::vector<Answer> answers;
    for (const auto& a : b.addresses) answers.push_back(a_record(a, b.ttl));
    // raw replaces the whole answer, so addresses and rcode are ignored.
    auto reply = b.raw ? *b.raw : make_response(query, answers, b.rcode);
    pending.push_back({Clock::now() + b.delay, from, std::move(reply)});
  }
}

}  // namespace kestrune::nameshield::testing

namespace kestrune::nameshield::testing {

UdpClient::UdpClient() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("udp client: cannot bind");
  }
  port_ = ntohs(sa.sin_port);
}

UdpClient::~UdpClient() { ::close(fd_); }

// IPv4 only: the first four bytes of to.addr become the destination.
void UdpClient::send_to(const base::SocketAddress& to, const std::vector<std::uint8_t>& bytes) const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  std::memcpy(&sa.sin_addr, to.addr.data(), 4);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// Returns nullopt on timeout or a failed read; otherwise returns one datagram of up to 1500 bytes,
// possibly empty.
std::optional<std::vector<std::uint8_t>> UdpClient::receive(std::chrono::milliseconds timeout) const {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buf(1500);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace kestrune::nameshield::testing
