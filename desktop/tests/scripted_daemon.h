#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::desktop::testing {

// A scripted daemon on a Unix socket: records each request line and answers with the line the
// script returns for it (the newline is added), or closes without a reply for none.
class ScriptedDaemon {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& request)>;

  ScriptedDaemon(std::filesystem::path path, Script script);
  ~ScriptedDaemon();
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  std::vector<std::string> requests() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void serve();

  std::filesystem::path path_;
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kestrune::desktop::testing
