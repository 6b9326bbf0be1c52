/*
 * Tests three layers of game detection: exec_events, which reads the exec events' process ids out
 * of connector datagrams; pass_only_exec_events, a filter attached to a socket that drops all
 * other datagrams; and GameWatch, which matches started processes against name lists kept per
 * connection and per user. The event helper builds datagrams byte by byte in the kernel's layout.
 * The filter is tried on a Unix datagram pair, and GameWatch reads a ProcFixture tree and gets its
 * descriptor from a factory passed to it.
 */
#include "daemon/game_watch.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/tests/system_change_fixture.h"

namespace kestrune::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One netlink message as the kernel sends a process event: what, cpu, time, then two ids.
std::vector<std::uint8_t> event(std::uint32_t what, std::int32_t pid, std::int32_t tgid, std::uint32_t idx = CN_IDX_PROC) {
  // The 24-byte event holds what at offset 0 and the two ids at 16 and 20, with the cpu and time
  // bytes left zero.
  std::vector<std::uint8_t> out(NLMSG_HDRLEN + sizeof(cn_msg) + 24, 0);
  nlmsghdr header{};
  // nlmsg_len covers the whole message, so two messages appended together can be walked one after
  // the other.
  header.nlmsg_len = static_cast<std::uint32_t>(out.size());
  cn_msg message{};
  message.id.idx = idx;
  message.id.val = CN_VAL_PROC;
  message.len = 24;
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, &message, sizeof message);
  std::uint8_t* ev = out.data() + NLMSG_HDRLEN + sizeof(cn_msg);
  std::memcpy(ev, &what, 4);
  std::memcpy(ev + 16, &pid, 4);
  std::memcpy(ev + 20, &tgid, 4);
  return out;
}

TEST(ProcessEvents, OnlyExecEventsNameAProcessAndDamagedDatagramsNameNone) {
  // The tgid, 4300, is reported, not the pid 4321.
  const auto exec = event(0x00000002u, 4321, 4300);
  EXPECT_THAT(exec_events(exec.data(), exec.size()), ElementsAre(4300u));
  auto two = event(0x00000001 /* fork */, 10, 10);
  const auto second = event(0x00000002u, 77, 77);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_THAT(exec_events(two.data(), two.size()), ElementsAre(77u));
  const auto foreign = event(0x00000002u, 5, 5, CN_IDX_PROC + 1);
  EXPECT_THAT(exec_events(foreign.data(), foreign.size()), IsEmpty());
  // Every truncated prefix, including length zero, must yield no id.
  for (std::size_t n = 0; n < exec.size(); ++n) EXPECT_THAT(exec_events(exec.data(), n), IsEmpty()) << n;
}

// The filter in front of the event socket, tried on a datagram socket pair: the same bytes
// reach it as from the kernel.
TEST(ProcessEvents, TheSocketFilterLetsOnlyExecEventsThrough) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_TRUE(pass_only_exec_events(pair[1]));
  const auto fork = event(0x00000001u, 10, 10);
  const auto exec = event(0x00000002u, 4321, 4300);
  const auto exit = event(0x80000000u, 11, 11);
  // Cut two bytes into the event, short of the four-byte what field.
  const std::vector<std::uint8_t> cut(exec.begin(), exec.begin() + NLMSG_HDRLEN + sizeof(cn_msg) + 2);
  for (const auto* datagram : {&fork, &exit, &cut, &exec}) {
    ASSERT_EQ(::send(pair[0], datagram->data(), datagram->size(), 0), static_cast<ssize_t>(datagram->size()));
  }
  std::array<std::uint8_t, 256> buffer{};
  // MSG_DONTWAIT makes the test fail instead of hanging if the filter dropped everything; the
  // first datagram read must be the exec one.
  const auto n = ::recv(pair[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_THAT(exec_events(buffer.data(), static_cast<std::size_t>(n)), ElementsAre(4300u));
  EXPECT_LT(::recv(pair[1], buffer.data(), buffer.size(), MSG_DONTWAIT), 0);  // nothing else came
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(GameWatchLists, AStartedProcessIsWantedOnlyByAListOfItsOwnUserWhileThatConnectionLasts) {
  testing::ProcFixture proc;
  proc.add(300, 1, "/user.slice/game.scope", "cs2", 1000);
  // The comm written below is "CS2 " with uid 2000. It matches "cs2" for user 2000 at the second
  // watch but not for user 1000, so a match needs the same uid as the list.
  proc.add(301, 1, "/user.slice/game.scope", "CS2 ", 2000);
  proc.add(302, 1, "/user.slice/other.scope", "bash", 1000);
  for (const auto& [pid, comm] : {std::pair{300, "cs2\n"}, std::pair{301, "CS2 \n"}, std::pair{302, "bash\n"}}) {
    testing::write_file(proc.proc() / std::to_string(pid) / "comm", comm);
  }
  GameWatch watch(proc.proc(), [] { return ProcessEventsSocket{.fd = ::eventfd(0, EFD_CLOEXEC), .error = {}}; });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> started;
  auto on_start = [&](std::uint32_t pid, std::uint32_t uid, const std::string&) { started.emplace_back(pid, uid); };
  EXPECT_EQ(watch.watch(7, 1000, {"cs2", "Quake3"}, on_start), std::nullopt);
  // 302 runs a name not listed and 999 has no proc entry, so only 300 starts anything.
  for (std::uint32_t pid : {300u, 301u, 302u, 999u}) watch.process_started(pid);
  EXPECT_THAT(started, ElementsAre(std::pair{300u, 1000u}));

  EXPECT_EQ(watch.watch(8, 2000, {"cs2"}, on_start), std::nullopt);
  watch.process_started(301);
  EXPECT_EQ(started.back(), (std::pair{301u, 2000u}));
  watch.forget(7);
  watch.forget(8);
  // With both connections forgotten, no list wants the process.
  EXPECT_EQ(watch.wanted(300), std::nullopt);

  // A factory that returns -1 with an error makes watch return that error and register nothing.
  GameWatch without(proc.proc(), [] { return ProcessEventsSocket{.fd = -1, .error = "no connector here"}; });
  EXPECT_EQ(without.watch(1, 1000, {"cs2"}, on_start), std::optional<std::string>("no connector here"));
  EXPECT_EQ(without.wanted(300), std::nullopt);
}

}  // namespace
}  // namespace kestrune::daemon
