#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/game_registry.h"
#include "desktop/metrics.h"

namespace kestrune::desktop {

// The handles the desktop's tasks share; each task keeps the ones it needs.
struct DesktopShared {
  std::shared_ptr<std::atomic<bool>> running;            // cleared at shutdown
  std::shared_ptr<std::atomic<bool>> detection_enabled;  // automatic game detection
  std::shared_ptr<GameRegistry> games;
  std::shared_ptr<MetricsStore> metrics;
  std::filesystem::path socket_path;  // chosen once at start-up
  std::string probe_host;
  std::string listen_address = "127.0.0.1:4545";

  std::string interface_url() const { return "http://" + listen_address; }
};

}  // namespace kestrune::desktop
