#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/daemon_client.h"
#include "desktop/http_router.h"
#include "desktop/shared.h"

namespace kestrune::desktop {

struct ApiContext {
  DesktopShared shared;
  std::filesystem::path system_socket_path = kSystemSocketPath;
  // Called when a request switches detection from off to on: starts the latency prober if none
  // runs yet.
  std::function<void()> start_prober;
  std::uint16_t port = kHttpPort;  // the port the Host and Origin checks expect
};

// The whole response to the text of one request.
asio::awaitable<std::string> respond(const ApiContext& context, std::string request);

// One decimal, half away from zero; null when not finite.
nlohmann::json round1(double value);
// A float written with its shortest decimal form ("0.1", not 0.10000000149011612); null when
// not finite.
nlohmann::json float_json(float value);

struct StatusObject {
  nlohmann::json object;
  double best_rtt = 0;  // the better route's RTT the daemon reported; 0 when none
};

// The status object from the metric cells, the game records of this scan (none when detection
// is off) and the daemon's STATUS reply (none when the request failed).
StatusObject build_status(const MetricsSnapshot& metrics, bool detection_enabled,
                          const std::vector<GameRecord>& games, const std::optional<nlohmann::json>& reply);

}  // namespace kestrune::desktop
