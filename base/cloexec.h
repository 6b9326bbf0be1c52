#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/error.hpp>

namespace kestrune::base {

// Asio opens its sockets without close-on-exec. A process that starts system commands while
// it holds sockets (the daemon runs ip, iptables and ping while its tunnel and DNS forwarder
// are up) opens them here instead, with the flag set from the start, and hands them to Asio.
template <typename Socket>
asio::error_code open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return asio::error_code(errno, asio::error::get_system_category());
  asio::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// For a descriptor Asio made itself, such as an accepted connection.
inline void set_cloexec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace kestrune::base
