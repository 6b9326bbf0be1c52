/*
 * Runs a Unix socket server on its own thread that handles one request per connection. The
 * constructor binds and listens, then starts serve(). serve() polls, accepts one client at a time,
 * reads a single newline-terminated line, records it under the mutex and writes back what the
 * script returns. The destructor raises stop_ and joins before closing the listener, so the socket
 * is never closed while the loop still uses it.
 */
#include "desktop/tests/scripted_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kestrune::desktop::testing {

ScriptedDaemon::ScriptedDaemon(std::filesystem::path path, Script script)
    : path_(std::move(path)), script_(std::move(script)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("daemon stand-in cannot listen on " + path_.string() + ": " + std::strerror(errno));
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedDaemon::~ScriptedDaemon() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
  ::unlink(path_.c_str());
}

std::vector<std::string> ScriptedDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedDaemon::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms timeout bounds how long the destructor waits after setting stop_; a blocking
    // accept would never notice the flag.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    if (auto reply = script_(line)) {
      *reply += '\n';
      std::size_t off = 0;
      while (off < reply->size()) {
        const auto n = ::write(fd, reply->data() + off, reply->size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
}

}  // namespace kestrune::desktop::testing
