#pragma once

#include <spdlog/logger.h>

namespace kestrune::relay {

// The relay's log targets, looked up once.
spdlog::logger& server_log();
spdlog::logger& forwarder_log();
spdlog::logger& peer_log();
spdlog::logger& return_log();
spdlog::logger& sweep_log();

}  // namespace kestrune::relay
