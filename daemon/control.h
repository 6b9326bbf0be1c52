#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "control/ipc.h"
#include "daemon/state.h"

namespace kestrune::daemon {

// Who sent a request: the peer credentials of its connection. Root by default, for callers
// inside the daemon and for tests.
struct Requester {
  uid_t uid = 0;
  pid_t pid = 0;
  // Names the connection, for what lasts as long as it does (a list of watched games).
  std::uint64_t connection = 0;
  bool is_root() const noexcept { return uid == 0; }
};

// A reply carrying the three flags as they are now.
control::IpcResponse flag_reply(const DaemonState& state, std::string status, std::optional<std::string> message);

// Runs one decoded request and builds its reply.
asio::awaitable<control::IpcResponse> execute_request(std::shared_ptr<DaemonState> state, control::IpcRequest request,
                                             Requester from = {});

// One request line (newline removed) to its reply line, "\n" included. A line that does not
// decode gets "Invalid command: ..." and changes nothing.
asio::awaitable<std::string> answer_line(std::shared_ptr<DaemonState> state, std::string_view line,
                                         Requester from = {});

}  // namespace kestrune::daemon
