#pragma once
// Shared by the steering, DNS and recovery tests: a runner that records argument lists and
// answers from a script, a thread that runs coroutines, and a fixture /proc and cgroup tree
// whose "kernel" moves processes when cgroup.procs is written.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "base/command_runner.h"
#include "daemon/cgroup_kernel.h"

namespace kestrune::daemon::testing {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;

// Records every argument list; answers with the output and exit status scripted for the
// longest matching argument prefix, or reports that the program could not be started.
class ScriptedRunner : public base::CommandRunner {
 public:
  tl::expected<base::CommandResult, std::string> run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    const std::pair<const std::vector<std::string>, std::optional<base::CommandResult>>* best = nullptr;
    for (const auto& entry : script_) {
      const auto& prefix = entry.first;
      if (prefix.size() > argv.size() || !std::equal(prefix.begin(), prefix.end(), argv.begin())) continue;
      if (!best || prefix.size() > best->first.size()) best = &entry;
    }
    if (best && !best->second) return tl::unexpected(std::string("Too many open files"));
    return best ? *best->second : base::CommandResult{};
  }
  void answer(std::vector<std::string> prefix, std::string output, int exit_status = 0) {
    std::lock_guard lock(mutex_);
    script_[std::move(prefix)] = base::CommandResult{.exit_status = exit_status, .output = std::move(output)};
  }
  void cannot_start(std::vector<std::string> prefix) {
    std::lock_guard lock(mutex_);
    script_[std::move(prefix)] = std::nullopt;
  }
  void forget(const std::vector<std::string>& prefix) {
    std::lock_guard lock(mutex_);
    script_.erase(prefix);
  }
  Commands take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  Commands calls_;
  std::map<std::vector<std::string>, std::optional<base::CommandResult>> script_;
};

// Runs coroutines on a thread of its own, as the daemon's runtime would.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  void run(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }
  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary directory with proc/ and cgroup/ below it.
class ProcFixture {
 public:
  ProcFixture() {
    char tmpl[] = "/tmp/ks-daemon-fixture-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(proc());
    fs::create_directories(cgroup());
  }
  ~ProcFixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir() const { return dir_; }
  fs::path proc() const { return dir_ / "proc"; }
  fs::path cgroup() const { return dir_ / "cgroup"; }

  // A process with its parent, command name and cgroup v2 path.
  void add(std::uint32_t pid, std::uint32_t ppid, const std::string& cgroup_path, const std::string& comm = "game",
           std::uint32_t uid = 1000) {
    write_file(proc() / std::to_string(pid) / "stat",
               std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 0 0 0 0\n");
    // Real, effective, saved and file-system uid, as the kernel writes them.
    const auto u = std::to_string(uid);
    write_file(proc() / std::to_string(pid) / "status",
               "Name:\t" + comm + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + u + "\t0\t" + u + "\t" + u + "\n");
    set_cgroup(pid, cgroup_path);
  }
  void set_cgroup(std::uint32_t pid, const std::string& cgroup_path) {
    write_file(proc() / std::to_string(pid) / "cgroup", "1:name=systemd:/legacy\n0::" + cgroup_path + "\n");
  }
  void exit(std::uint32_t pid) { fs::remove_all(proc() / std::to_string(pid)); }
  std::optional<std::string> cgroup_of(std::uint32_t pid) const {
    const auto text = read_file(proc() / std::to_string(pid) / "cgroup");
    const auto at = text.find("0::");
    if (at == std::string::npos) return std::nullopt;
    return text.substr(at + 3, text.find('\n', at) - at - 3);
  }

  // The kernel as the steering sees it: writing a pid to <cgroup>/<path>/cgroup.procs moves
  // that process to <path>; a process that is gone cannot be moved.
  CgroupKernel kernel(bool cgroup2 = true) {
    CgroupKernel k;
    k.proc_root = proc();
    k.is_cgroup2 = [cgroup2](const fs::path&) { return cgroup2; };
    k.write_control = [this](const fs::path& file, std::string_view text) -> std::error_code {
      std::lock_guard lock(mutex_);
      writes_.emplace_back(fs::relative(file, cgroup()).string(), std::string(text));
      const auto pid = static_cast<std::uint32_t>(std::stoul(std::string(text)));
      if (!fs::exists(proc() / std::to_string(pid))) return std::make_error_code(std::errc::no_such_process);
      const auto target = fs::relative(file.parent_path(), cgroup()).string();
      if (removed_.contains(target) && !fs::exists(file.parent_path())) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
      }
      set_cgroup(pid, target == "." ? "/" : "/" + target);
      return {};
    };
    return k;
  }
  // The cgroup at `path` (relative to the cgroup root) is removed, as systemd removes an empty
  // scope: writes to it fail until a directory of that name is made again.
  void remove_cgroup(const std::string& path) {
    std::lock_guard lock(mutex_);
    removed_.insert(path);
    std::error_code ec;
    fs::remove_all(cgroup() / path, ec);
  }
  // (control file relative to the cgroup root, text written), in order.
  std::vector<std::pair<std::string, std::string>> take_writes() {
    std::lock_guard lock(mutex_);
    return std::exchange(writes_, {});
  }

 private:
  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> writes_;
  std::set<std::string> removed_;
};

}  // namespace kestrune::daemon::testing
