#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "daemon/ipc.h"
#include "daemon/state.h"

namespace kestrune::daemon {

// A reply carrying the three flags as they are now.
IpcResponse flag_reply(const DaemonState& state, std::string status, std::optional<std::string> message);

// Runs one decoded request and builds its reply.
asio::awaitable<IpcResponse> execute_request(std::shared_ptr<DaemonState> state, IpcRequest request);

// One request line (newline removed) to its reply line, "\n" included. A line that does not
// decode gets "Invalid command: ..." and changes nothing.
asio::awaitable<std::string> answer_line(std::shared_ptr<DaemonState> state, std::string_view line);

}  // namespace kestrune::daemon
