/*
 * Checks that an absolute runtime directory, with or without a trailing slash, holds the socket,
 * and that unset, empty, relative or "." values fall back to /tmp.
 */
#include "control/socket_path.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::control {
namespace {

TEST(UserSocketPath, RuntimeDirectoryWhenAbsoluteOtherwiseTmp) {
  const struct {
    std::optional<std::string> xdg;
    const char* path;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/kestrune.sock"},
      {"/run/user/1000/", "/run/user/1000/kestrune.sock"},
      {std::nullopt, "/tmp/kestrune.sock"},
      {"", "/tmp/kestrune.sock"},
      {"run/user/1000", "/tmp/kestrune.sock"},
      {".", "/tmp/kestrune.sock"},
  };
  // Unset cases print as "(unset)" in failure messages.
  for (const auto& c : cases) EXPECT_EQ(user_socket_path(c.xdg), c.path) << c.xdg.value_or("(unset)");
}

}  // namespace
}  // namespace kestrune::control
