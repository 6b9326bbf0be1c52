// The daemon starts ip, iptables and ping while its tunnel, its DNS forwarder and its control
// socket are open. Every socket it holds is opened close-on-exec, so that a child started by
// any means (not only the command runner, which closes the rest as well) holds none of them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "client/discovery.h"
#include "client/multipath_client.h"
#include "client/tests/fake_relay.h"
#include "daemon/server.h"
#include "daemon/state.h"
#include "daemon/tests/recording_runner.h"
#include "nameshield/resolver.h"
#include "nameshield/server.h"

namespace kestrune::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

std::string target_of(int fd) {
  std::error_code ec;
  const auto target = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return ec ? std::string("?") : target.string();
}

TEST(Descriptors, EverySocketOfTheDaemonIsCloseOnExec) {
  const auto before = open_descriptors();
  asio::io_context io;
  client::testing::LoopbackRelay relay_a, relay_b, silent_upstream;

  // The tunnel's route sockets.
  auto tunnel = client::MultipathClient::create(io.get_executor(), relay_a.address(), relay_b.address(), 1, proto::Key{});
  ASSERT_TRUE(tunnel);

  // The DNS forwarder, and one query of it left waiting on an upstream that never answers.
  auto resolver = nameshield::Resolver::create(
      {.upstreams = {silent_upstream.address()}, .timeout = 10s, .probe = std::nullopt});
  auto forwarder = nameshield::DnsServer::bind(io.get_executor(), base::SocketAddress::v4(0x7F000001, 0), resolver);
  ASSERT_TRUE(forwarder);
  asio::co_spawn(io, resolver->resolve(client::build_txt_query("game.example", 7)), asio::detached);

  // The relays TXT lookup, waiting on the same silent server.
  asio::co_spawn(io, client::lookup_txt("relays.example", {.resolvers = {silent_upstream.address()}, .timeout = 10s}),
                 asio::detached);

  // The control socket, with one connection accepted and waiting for its request.
  char dir[] = "/tmp/ks-descriptors-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const fs::path socket_path = fs::path(dir) / "daemon.sock";
  auto state = std::make_shared<DaemonState>(std::make_shared<testing::RecordingRunner>(), false);
  auto acceptor = bind_control_socket(io.get_executor(), socket_path);
  ASSERT_TRUE(acceptor) << acceptor.error();
  asio::co_spawn(io, accept_loop(state, std::move(*acceptor)), asio::detached);
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // Both queries have reached the network once the silent server has seen them.
  int asked = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (asked < 2 && std::chrono::steady_clock::now() < deadline) {
    io.run_for(10ms);
    while (silent_upstream.receive(0ms)) ++asked;
  }
  ASSERT_EQ(asked, 2);
  io.run_for(50ms);

  std::vector<std::string> inherited;
  int sockets = 0;
  for (const int fd : open_descriptors()) {
    if (before.contains(fd) || fd == peer) continue;
    const auto target = target_of(fd);
    if (target.starts_with("socket:")) ++sockets;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.push_back(fmt::format("{} ({})", fd, target));
  }
  EXPECT_TRUE(inherited.empty()) << "a child would inherit: " << fmt::format("{}", fmt::join(inherited, ", "));
  // Two route sockets, the forwarder's, its upstream query's, the lookup's, the listener and
  // the accepted connection.
  EXPECT_GE(sockets, 7);

  ::close(peer);
  io.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::daemon
