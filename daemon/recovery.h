#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <tl/expected.hpp>

#include "base/command_runner.h"
#include "daemon/cgroup_kernel.h"
#include "daemon/state.h"

namespace kestrune::daemon {

// Everything the daemon has changed on the system and not yet undone. Kept in a root-only
// file that is rewritten as each change is made, so that a daemon killed without its shutdown
// (SIGKILL, out of memory, power loss) does not leave the machine without name resolution or
// with game traffic routed into a device that no longer exists.
struct RecoveryRecord {
  bool policy_routing = false;
  std::set<std::uint16_t> ports;
  bool cgroup = false;
  std::string cgroup_root;
  std::map<std::uint32_t, std::string> moved;
  std::set<std::string> routes;  // host routes through the tunnel device, dotted IPv4
  std::optional<std::uint16_t> dns_redirect_port;
  std::optional<SavedLinkDns> saved_link_dns;

  bool empty() const;
  bool operator==(const RecoveryRecord&) const = default;
};

std::string encode_recovery_record(const RecoveryRecord& record);
tl::expected<RecoveryRecord, std::string> decode_recovery_record(std::string_view text);

// The state file of a daemon running as root (the runtime directory of the service).
std::filesystem::path default_recovery_file();

class RecoveryJournal {
 public:
  explicit RecoveryJournal(std::filesystem::path file) : file_(std::move(file)) {}

  // Applies `change` and writes the record (or removes the file once nothing is left to undo).
  // Safe from any thread.
  void update(const std::function<void(RecoveryRecord&)>& change);
  RecoveryRecord record() const;
  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  void write_locked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  RecoveryRecord record_;
};

// Runs the removal commands for everything in `record`, in the order of a shutdown: DNS first,
// then host routes, port rules, the game cgroup and the policy routing.
void undo_recorded(base::CommandRunner& runner, const CgroupKernel& kernel, const RecoveryRecord& record);

// Undoes what the state file lists, if it exists, and removes it. The text says what was found
// (nothing when there was no file), for the caller to log.
std::optional<std::string> undo_leftovers(base::CommandRunner& runner, const CgroupKernel& kernel,
                                          const std::filesystem::path& file);

// At start, as root: undoes what an earlier instance left (with a WARN) and gives the state a
// journal at `file`. Does nothing when not root.
void start_recovery_journal(DaemonState& state, const std::filesystem::path& file = default_recovery_file());

// `kestrune-daemon --cleanup` (the service's ExecStopPost): the exit status.
int run_cleanup_command();

}  // namespace kestrune::daemon
