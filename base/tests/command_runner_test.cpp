#include "base/command_runner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kestrune::base {
namespace {

TEST(SystemCommandRunner, CapturesOutputStatusAndStartFailure) {
  auto runner = system_command_runner();
  const auto echo = runner->run({"echo", "out"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->output, "out\n");
  EXPECT_EQ(echo->exit_status, 0);
  const auto failing = runner->run({"false"});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->exit_status, 1);
  // Arguments reach the program unchanged: no shell sees them.
  const auto literal = runner->run({"printf", "%s", "a;b $(x) `y`"});
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->output, "a;b $(x) `y`");
  const auto missing = runner->run({"kestrune-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}
// A privileged parent holds sockets and devices that a child such as ping or iptables must not
// keep open: a descriptor opened without close-on-exec is still closed in the child.
TEST(SystemCommandRunner, ChildrenInheritOnlyTheStandardDescriptors) {
  // Deliberately without close-on-exec, and numbered high, so they cannot be mistaken for the
  // descriptor ls opens on the directory it lists (the lowest free one).
  const int socket_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int file_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(socket_fd, 0);
  ASSERT_GE(file_fd, 0);
  const int leaky_socket = ::fcntl(socket_fd, F_DUPFD, 200);
  const int leaky_file = ::fcntl(file_fd, F_DUPFD, 210);
  ::close(socket_fd);
  ::close(file_fd);
  ASSERT_GE(leaky_socket, 200);
  ASSERT_GE(leaky_file, 210);

  const auto listing = system_command_runner()->run({"ls", "-1", "/proc/self/fd"});
  ::close(leaky_socket);
  ::close(leaky_file);
  ASSERT_TRUE(listing);
  std::istringstream lines(listing->output);
  std::string fd;
  int others = 0;
  while (std::getline(lines, fd)) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    ++others;
    EXPECT_LT(std::stoi(fd), 200) << "inherited descriptor " << fd;
  }
  // Beyond 0, 1 and 2 the child may hold one descriptor: ls's own handle on the directory.
  EXPECT_LE(others, 1) << listing->output;
}

}  // namespace
}  // namespace kestrune::base
