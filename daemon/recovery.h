#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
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
  bool flow_pinning = false;     // the connection-mark rules that keep each flow on its path
  std::optional<std::uint16_t> dns_redirect_port;
  std::optional<SavedLinkDns> saved_link_dns;

  bool empty() const;
  bool operator==(const RecoveryRecord&) const = default;
};

// Adds what `more` lists to `into`.
void merge_record(RecoveryRecord& into, const RecoveryRecord& more);

std::string encode_recovery_record(const RecoveryRecord& record);
tl::expected<RecoveryRecord, std::string> decode_recovery_record(std::string_view text);

// The state file: what is installed now, and what an undo step failed to remove (kept apart, so
// that a change made again meanwhile is not taken for the one that is still left over).
struct RecoveryFile {
  RecoveryRecord live;
  RecoveryRecord undo_failed;
  bool operator==(const RecoveryFile&) const = default;
};
std::string encode_recovery_file(const RecoveryFile& file);
tl::expected<RecoveryFile, std::string> decode_recovery_file(std::string_view text);

// The state file of a daemon running as root (the runtime directory of the service).
std::filesystem::path default_recovery_file();

class RecoveryJournal {
 public:
  explicit RecoveryJournal(std::filesystem::path file) : file_(std::move(file)) {}

  // Applies `change` and writes the record (or removes the file once nothing is left to undo).
  // Safe from any thread.
  void update(const std::function<void(RecoveryRecord&)>& change);
  RecoveryRecord record() const;
  // The same for the changes whose removal failed; they are tried again later.
  void update_failed(const std::function<void(RecoveryRecord&)>& change);
  RecoveryRecord failed() const;
  bool has_failed() const noexcept { return has_failed_.load(); }
  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  void write_locked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  RecoveryRecord record_;
  RecoveryRecord failed_;
  std::atomic<bool> has_failed_{false};
};

// Journal updates of a daemon that may have no journal (not root): nothing happens then.
inline void journal(DaemonState& state, const std::function<void(RecoveryRecord&)>& change) {
  if (state.recovery) state.recovery->update(change);
}
inline void journal_failed(DaemonState& state, const std::function<void(RecoveryRecord&)>& change) {
  if (state.recovery) state.recovery->update_failed(change);
}

// Each removal tells whether the change is gone: its command exited 0, or a check shows that
// nothing of it is left. A command that cannot even be started (no descriptors, no memory)
// counts as not done. A failure is logged as an ERROR.
bool remove_port_rule(base::CommandRunner& runner, std::uint16_t port);
bool remove_cgroup_rule(base::CommandRunner& runner);
bool remove_policy_routing(base::CommandRunner& runner);
bool remove_flow_pinning(base::CommandRunner& runner);
bool remove_host_route(base::CommandRunner& runner, asio::ip::address_v4 address);
bool remove_dns_redirect(base::CommandRunner& runner, std::uint16_t forwarder_port);
bool restore_link_dns(base::CommandRunner& runner, const SavedLinkDns& saved,
                      const std::filesystem::path& net_devices = "/sys/class/net");

// Runs the removal commands for everything in `record`, in the order of a shutdown: DNS first,
// then host routes, port rules, the game cgroup and the policy routing. Returns what could not
// be removed.
[[nodiscard]] RecoveryRecord undo_recorded(base::CommandRunner& runner, const CgroupKernel& kernel,
                                           const RecoveryRecord& record);

// Undoes what the state file lists, if it exists, and removes it; what cannot be undone stays
// in the file as failed (given back in `still_failed` when asked). The text says what was found
// (nothing when there was no file), for the caller to log.
std::optional<std::string> undo_leftovers(base::CommandRunner& runner, const CgroupKernel& kernel,
                                          const std::filesystem::path& file, RecoveryRecord* still_failed = nullptr);

// At start, as root: undoes what an earlier instance left (with a WARN) and gives the state a
// journal at `file`. Does nothing when not root.
void start_recovery_journal(DaemonState& state, const std::filesystem::path& file = default_recovery_file());

// Tries again what an undo step failed to remove, except what is in use again now. Cheap when
// nothing failed; runs before every request and at exit.
asio::awaitable<void> retry_failed_undo(std::shared_ptr<DaemonState> state);

// `kestrune-daemon --cleanup` (the service's ExecStopPost): the exit status.
int run_cleanup_command();

}  // namespace kestrune::daemon
