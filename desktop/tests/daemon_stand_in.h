#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/ipc.h"

namespace kestrune::desktop::testing {

// Answers control-socket requests on a Unix socket, one request per connection, the way the
// daemon does, and keeps every request line. Requests the daemon would refuse are recorded
// with a "refused: " prefix so a test sees them.
class DaemonStandIn {
 public:
  // The reply object for a decoded request; the default says "ok".
  using Answer = std::function<nlohmann::json(const nlohmann::json& request)>;

  DaemonStandIn(std::filesystem::path path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("stand-in cannot listen on " + path_.string());
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~DaemonStandIn() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove(path_);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> take_requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

  static nlohmann::json ok() {
    return {{"status", "ok"}, {"is_root", false}, {"dns_active", false}, {"optimization_active", true}};
  }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
      auto decoded = control::decode_request(line);
      nlohmann::json reply = ok();
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(decoded ? line : "refused: " + line);
      }
      if (decoded && answer_) reply = answer_(nlohmann::json::parse(line));
      std::string out = reply.dump() + "\n";
      (void)!::write(fd, out.data(), out.size());
      ::close(fd);
    }
  }

  std::filesystem::path path_;
  Answer answer_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace kestrune::desktop::testing
