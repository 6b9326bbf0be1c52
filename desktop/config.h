#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrune::desktop {

// The desktop's settings from its environment, read once at start.
struct DesktopConfig {
  bool probing_enabled = true;  // KS_ENABLE_PROBING
  std::string probe_host;       // KS_PROBE_HOST, RELAY_SERVER or the default relay A; host only
  bool dns_discovery = false;   // KS_ENABLE_DNS_DISCOVERY
  std::optional<std::string> sudo_user;
  bool graphical_session = false;  // DISPLAY or WAYLAND_DISPLAY set
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_runtime_dir;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

DesktopConfig read_desktop_config(const EnvLookup& env);
DesktopConfig read_desktop_config();  // from this process's environment

}  // namespace kestrune::desktop
