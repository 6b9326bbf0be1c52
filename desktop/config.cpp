/*
 * Builds the desktop settings through an environment lookup passed in as a function, so tests can
 * supply their own values. The no-argument overload looks the names up in this process's
 * environment.
 */
#include "desktop/config.h"

#include <algorithm>
#include <cctype>

#include "base/env.h"
#include "base/profile.h"
#include "client/env_text.h"

namespace kestrune::desktop {
namespace {

// Compared after lower-casing: "TRUE" and "1" are on; "yes", "on" and "2" are off.
bool is_on(const std::string& value) {
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "1" || lower == "true";
}

}  // namespace

DesktopConfig read_desktop_config(const EnvLookup& env) {
  DesktopConfig c;
  const auto probing = env("KS_ENABLE_PROBING");
  // Unset means on; any value that is set but not on, e.g. "0", turns probing off.
  c.probing_enabled = !probing || is_on(*probing);
  const auto discovery = env("KS_ENABLE_DNS_DISCOVERY");
  c.dns_discovery = discovery && is_on(*discovery);

  // An empty value names no host; it falls through like an unset one.
  std::string host(base::profile::kDefaultRelayA);
  if (auto v = env("KS_PROBE_HOST"); v && !v->empty()) {
    host = *v;
  } else if (auto r = env("RELAY_SERVER"); r && !r->empty()) {
    host = *r;
  }
  // Keeps the text before the first colon: "host:7000" becomes "host"; a value with no colon is
  // kept whole.
  c.probe_host = host.substr(0, host.find(':'));

  c.sudo_user = env("SUDO_USER");
  // A variable that is set counts even when its value is empty.
  c.graphical_session = env("DISPLAY").has_value() || env("WAYLAND_DISPLAY").has_value();
  c.home = env("HOME");
  c.xdg_config_home = env("XDG_CONFIG_HOME");
  // Read as the daemon reads it, so that both name the same socket.
  c.xdg_runtime_dir = env("XDG_RUNTIME_DIR");
  // A value that is not valid UTF-8 is dropped, as if it were unset.
  if (c.xdg_runtime_dir && !client::is_valid_utf8(*c.xdg_runtime_dir)) c.xdg_runtime_dir.reset();
  return c;
}

DesktopConfig read_desktop_config() {
  return read_desktop_config([](const char* name) { return base::env_var(name); });
}

}  // namespace kestrune::desktop
