#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "daemon/state.h"

namespace kestrune::daemon {

// SET_DNS true. The error is the reply's message text.
asio::awaitable<tl::expected<void, std::string>> enable_dns(std::shared_ptr<DaemonState> state);
// SET_DNS false and the first step of shutdown. Never fails.
asio::awaitable<void> disable_dns(std::shared_ptr<DaemonState> state);

}  // namespace kestrune::daemon
