#pragma once
// One request line to a Unix stream socket, one reply line back, on a fresh connection: how the
// desktop and the command-line tools talk to the daemon.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kestrune::testing {

// A connected descriptor, or -1 when nothing listens at `path`.
inline int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The reply without its line end; empty when nothing listens at `path`.
inline std::string ask_unix_line(const std::string& path, const std::string& request) {
  const int fd = connect_unix(path);
  if (fd < 0) return {};
  const std::string line = request + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

}  // namespace kestrune::testing
