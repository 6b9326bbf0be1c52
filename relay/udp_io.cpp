/*
 * Converts between SocketAddress and kernel sockaddr structures, and batches outgoing datagrams
 * into sendmmsg calls. add queues entries and flushes first when all kCapacity slots are taken.
 * flush groups the queued entries by descriptor, keeping each socket's order, and passes each
 * group to send_run. send_run fills the message, iovec and address arrays, sends them, and reports
 * any datagram the kernel refuses to the failure handler. The queue is empty after each flush.
 */
#include "relay/udp_io.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace kestrune::relay {

socklen_t to_sockaddr(const SocketAddress& a, bool v6_socket, sockaddr_storage& out) noexcept {
  std::memset(&out, 0, sizeof out);
  // An IPv4 destination on an IPv6 socket needs the mapped form, so only IPv4 on an IPv4 socket
  // takes the short sockaddr_in.
  if (a.is_v4() && !v6_socket) {
    auto& s = reinterpret_cast<sockaddr_in&>(out);
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    std::memcpy(&s.sin_addr, a.addr.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& s6 = reinterpret_cast<sockaddr_in6&>(out);
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(a.port);
  if (a.is_v4()) {
    s6.sin6_addr.s6_addr[10] = 0xFF;
    s6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&s6.sin6_addr.s6_addr[12], a.addr.data(), 4);
  } else {
    std::memcpy(&s6.sin6_addr, a.addr.data(), 16);
  }
  return sizeof(sockaddr_in6);
}

SocketAddress from_sockaddr(const sockaddr_storage& s) noexcept {
  if (s.ss_family == AF_INET) {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(s);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &s4.sin_addr, 4);
    return SocketAddress::v4(octets, ntohs(s4.sin_port));
  }
  const auto& s6 = reinterpret_cast<const sockaddr_in6&>(s);
  const auto* b = s6.sin6_addr.s6_addr;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Undoes the mapping, so a peer seen through an IPv6 socket comes back as the same IPv4
  // SocketAddress.
  if (std::memcmp(b, kMappedPrefix, 12) == 0) {
    return SocketAddress::v4(std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]}, ntohs(s6.sin6_port));
  }
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), b, 16);
  return SocketAddress::v6(bytes, ntohs(s6.sin6_port));
}

void SendBatch::add(int fd, bool v6_socket, const Send& s) noexcept {
  if (count_ == kCapacity) flush();
  v6_[count_] = v6_socket;
  entries_[count_++] = {fd, s};
}

void SendBatch::flush() noexcept {
  done_.fill(false);
  // Quadratic grouping by descriptor. With descriptors A, B, A, B, the first run is entries 0 and
  // 2 and the second is 1 and 3; later passes skip entries marked done.
  for (std::size_t first = 0; first < count_; ++first) {
    if (done_[first]) continue;
    std::size_t n = 0;
    for (std::size_t i = first; i < count_; ++i) {
      if (done_[i] || entries_[i].fd != entries_[first].fd) continue;
      done_[i] = true;
      run_[n++] = i;
    }
    send_run(n);
  }
  count_ = 0;
}

void SendBatch::send_run(std::size_t count) noexcept {
  const int fd = entries_[run_[0]].fd;
  for (std::size_t k = 0; k < count; ++k) {
    const auto& e = entries_[run_[k]];
    iov_[k].iov_base = const_cast<std::uint8_t*>(e.send.bytes.data());
    iov_[k].iov_len = e.send.bytes.size();
    std::memset(&msgs_[k], 0, sizeof(mmsghdr));
    msgs_[k].msg_hdr.msg_name = &addrs_[k];
    msgs_[k].msg_hdr.msg_namelen = to_sockaddr(e.send.to, v6_[run_[k]], addrs_[k]);
    msgs_[k].msg_hdr.msg_iov = &iov_[k];
    msgs_[k].msg_hdr.msg_iovlen = 1;
  }
  // A datagram the kernel refuses is reported and skipped; the rest of the run still goes.
  std::size_t sent = 0;
  while (sent < count) {
    // With MSG_DONTWAIT a full socket buffer fails instead of blocking; that datagram is then
    // reported and skipped like any other failure.
    const int r = ::sendmmsg(fd, &msgs_[sent], static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 is reported as EIO, and sent still advances, so the loop cannot spin on one
    // datagram.
    const std::error_code ec(r < 0 ? errno : EIO, std::system_category());
    if (on_failure_) on_failure_(entries_[run_[sent]].send, ec);
    ++sent;
  }
}

}  // namespace kestrune::relay
