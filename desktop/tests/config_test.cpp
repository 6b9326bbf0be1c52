/*
 * Checks how read_desktop_config turns environment variables into settings. config_of serves the
 * environment from a map, so each case states exactly which variables are set and nothing from the
 * real environment leaks in.
 */
#include <map>

#include <gtest/gtest.h>

#include "desktop/config.h"

namespace kestrune::desktop {
namespace {

DesktopConfig config_of(std::map<std::string, std::string> env) {
  return read_desktop_config([&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(DesktopConfig, Switches) {
  struct Case {
    std::map<std::string, std::string> env;
    bool probing, discovery;
  };
  // Probing is on by default and discovery is off. A set variable enables only when it is 1 or
  // true in any letter case, so an empty, 0, on, yes or padded value turns probing off as well.
  const Case cases[] = {
      {{}, true, false},
      {{{"KS_ENABLE_PROBING", "1"}, {"KS_ENABLE_DNS_DISCOVERY", "1"}}, true, true},
      {{{"KS_ENABLE_PROBING", "TRUE"}, {"KS_ENABLE_DNS_DISCOVERY", "TRUE"}}, true, true},
      {{{"KS_ENABLE_PROBING", "tRuE"}, {"KS_ENABLE_DNS_DISCOVERY", "True"}}, true, true},
      {{{"KS_ENABLE_PROBING", "0"}, {"KS_ENABLE_DNS_DISCOVERY", "yes"}}, false, false},
      {{{"KS_ENABLE_PROBING", ""}, {"KS_ENABLE_DNS_DISCOVERY", ""}}, false, false},
      {{{"KS_ENABLE_PROBING", "on"}, {"KS_ENABLE_DNS_DISCOVERY", " 1"}}, false, false},
  };
  for (const auto& c : cases) {
    const auto config = config_of(c.env);
    EXPECT_EQ(config.probing_enabled, c.probing);
    EXPECT_EQ(config.dns_discovery, c.discovery);
  }
}

TEST(DesktopConfig, ProbeHost) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
  };
  // KS_PROBE_HOST wins, then RELAY_SERVER, and an empty KS_PROBE_HOST counts as unset. Any :port
  // suffix is cut off, so :443 leaves an empty host rather than falling back.
  const Case cases[] = {
      {{{"KS_PROBE_HOST", "10.0.0.1:443"}}, "10.0.0.1"},
      {{{"KS_PROBE_HOST", "probe.example"}, {"RELAY_SERVER", "198.18.0.1:443"}}, "probe.example"},
      {{{"RELAY_SERVER", "198.18.0.1:443"}}, "198.18.0.1"},
      {{{"KS_PROBE_HOST", ""}, {"RELAY_SERVER", "198.18.0.2"}}, "198.18.0.2"},
      {{}, "127.0.0.1"},  // the default relay A of the deployment profile
      {{{"KS_PROBE_HOST", ":443"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config_of(c.env).probe_host, c.host);
}

TEST(DesktopConfig, GraphicalSession) {
  // Either DISPLAY or WAYLAND_DISPLAY being set marks a graphical session.
  EXPECT_FALSE(config_of({}).graphical_session);
  EXPECT_TRUE(config_of({{"DISPLAY", ":0"}}).graphical_session);
  EXPECT_TRUE(config_of({{"WAYLAND_DISPLAY", "wayland-0"}}).graphical_session);
  EXPECT_EQ(config_of({{"SUDO_USER", "jogador"}}).sudo_user, "jogador");
}

// Read as the daemon reads it: a value that is not UTF-8 counts as unset, as there.
TEST(DesktopConfig, RuntimeDirectoryIsText) {
  EXPECT_EQ(config_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}}).xdg_runtime_dir, "/run/user/1000");
  EXPECT_EQ(config_of({{"XDG_RUNTIME_DIR", "/run/user/\xff"}}).xdg_runtime_dir, std::nullopt);
  EXPECT_EQ(config_of({}).xdg_runtime_dir, std::nullopt);
}

}  // namespace
}  // namespace kestrune::desktop
