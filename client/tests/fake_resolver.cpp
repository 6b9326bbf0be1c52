#include "client/tests/fake_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kestrune::client::testing {

FakeResolver::FakeResolver(Respond respond)
    : FakeResolver(respond ? RespondMany([respond = std::move(respond)](std::span<const std::uint8_t> q) {
        return std::vector<std::vector<std::uint8_t>>{respond(q)};
      })
                           : RespondMany()) {}

FakeResolver::FakeResolver(RespondMany respond) : respond_(std::move(respond)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  address_ = base::SocketAddress::v4(0x7F000001, ntohs(sa.sin_port));
  // Started last, once fd_ and address_ are set, since loop() uses fd_ at once.
  thread_ = std::thread([this] { loop(); });
}

FakeResolver::~FakeResolver() {
  stop_ = true;
  // Joined before the socket is closed below, so the thread can no longer be polling or reading
  // it.
  thread_.join();
  ::close(fd_);
}

std::vector<std::vector<std::uint8_t>> FakeResolver::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeResolver::loop() {
  std::vector<std::uint8_t> buf(2048);
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    // The 20 ms poll bound is how often stop_ is rechecked, which caps how long the destructor
    // waits in join.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::span<const std::uint8_t> query(buf.data(), static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mutex_);
      queries_.emplace_back(query.begin(), query.end());
    }
    const auto replies = respond_ ? respond_(query) : std::vector<std::vector<std::uint8_t>>{};
    for (const auto& reply : replies) {
      if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

std::vector<std::uint8_t> txt_response(std::span<const std::uint8_t> query, const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> r(query.begin(), query.end());
  // Bytes 2–3 are the DNS header flags, set to mark a response, and bytes 6–7 the answer count,
  // set to one; the query must hold at least the 12-byte header.
  r[2] = 0x81;
  r[3] = 0x80;
  r[6] = 0;
  r[7] = 1;
  std::vector<std::uint8_t> data;
  for (const auto& s : strings) {
    // Each string gets a one-byte length prefix, so a string must stay under 256 bytes; {"hi"}
    // yields 02 'h' 'i'.
    data.push_back(static_cast<std::uint8_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
  }
  // Owner: pointer to the question name at offset 12; type TXT, class IN, TTL 60.
  r.insert(r.end(), {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C});
  // RDLENGTH in big-endian order: three data bytes give 00 03.
  r.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  r.push_back(static_cast<std::uint8_t>(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

FakeResolver::Respond answer_with(std::string text) {
  return [text](std::span<const std::uint8_t> q) { return txt_response(q, {text}); };
}

}  // namespace kestrune::client::testing
