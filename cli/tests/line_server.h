#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kestrune::cli::testing {

// A stand-in for the daemon on a Unix socket: on each connection it reads one request line,
// writes `reply` as given (bytes, not a line: a test may cut it or leave out its end) and
// closes. `silent` holds every connection open without a word instead.
class LineServer {
 public:
  LineServer(const std::filesystem::path& path, std::string reply, bool silent = false) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, reply = std::move(reply), silent] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char byte = 0;
        while (::read(c, &byte, 1) == 1 && byte != '\n') {
        }
        if (silent) {
          while (::read(c, &byte, 1) > 0) {
          }
        }
        for (std::size_t at = 0; at < reply.size();) {
          const auto n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~LineServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace kestrune::cli::testing
