/*
 * Exercises the client side of the daemon socket protocol: one JSON request line goes out and one
 * JSON reply line comes back. The tests cover its error texts, the choice between a system socket
 * and a per-user one, the refusal of a socket served by another user, and the request sequence
 * clear_steering sends. Most tests use ScriptedDaemon, which answers each received line with a
 * scripted reply. Where that cannot produce a case, such as a half line or an answer sent without
 * reading, a raw listening socket on a thread plays the server. Each test gets a fresh directory
 * under /tmp for its sockets.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "desktop/daemon_client.h"
#include "desktop/tests/scripted_daemon.h"

namespace kestrune::desktop {
namespace {

using testing::ScriptedDaemon;

// Runs one coroutine to completion on a private io_context; future.get rethrows any exception the
// coroutine threw.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

class DaemonClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X suffix with a unique name and creates the directory; the short /tmp
    // base keeps socket paths within sun_path's fixed size.
    char templ[] = "/tmp/desktopcore-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DaemonClient, OneLineEachWay) {
  ScriptedDaemon daemon(dir_ / "d.sock", [](const std::string&) { return std::string(R"({"status":"ok","dns_active":true})"); });
  // system.sock is never created here, so the request goes to the user path that is passed in.
  const auto reply = run(send_request({{"cmd", "SET_DNS"}, {"enabled", true}}, dir_ / "d.sock", dir_ / "system.sock"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["dns_active"], true);
  // The daemon receives the request as one compact JSON line.
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{R"({"cmd":"SET_DNS","enabled":true})"});
}

TEST_F(DaemonClient, ErrorTexts) {
  struct Case {
    const char* what;
    std::optional<std::string> reply;
    std::string error_prefix;
  };
  // A close without a line and a non-JSON line are both failures; the second one surfaces the JSON
  // library's parse error text.
  const Case cases[] = {
      {"closed without a line", std::nullopt, "No response from daemon"},
      {"not JSON", "not json", "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    ScriptedDaemon daemon(dir_ / "d.sock", [&](const std::string&) { return c.reply; });
    const auto reply = run(send_request({{"cmd", "STATUS"}}, dir_ / "d.sock", dir_ / "system.sock"));
    ASSERT_FALSE(reply) << c.what;
    EXPECT_TRUE(reply.error().starts_with(c.error_prefix)) << c.what << ": " << reply.error();
  }
  const auto missing = run(send_request({{"cmd", "STATUS"}}, dir_ / "none.sock", dir_ / "system.sock"));
  ASSERT_FALSE(missing);
  // A socket that cannot be connected to yields its path and the system error text.
  EXPECT_EQ(missing.error(), "Daemon socket error (" + (dir_ / "none.sock").string() + "): No such file or directory");
}

TEST_F(DaemonClient, ReplyCutOffByTheEndOfStreamIsNoReply) {
  // The stand-in always ends its reply with a newline; a raw server sends half a line.
  const auto path = dir_ / "raw.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strncpy stops one byte short, so the zeroed address keeps a terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::thread server([fd] {
    // Reads the request, then sends ten bytes of an unfinished object and closes, so no newline
    // ever arrives.
    const int c = ::accept(fd, nullptr, nullptr);
    char b[256];
    (void)::read(c, b, sizeof(b));
    (void)::write(c, "{\"status\":", 10);
    ::close(c);
  });
  const auto reply = run(send_request({{"cmd", "STATUS"}}, path, dir_ / "system.sock"));
  server.join();
  ::close(fd);
  ASSERT_FALSE(reply);
  // A partial line at end of stream is reported like no line at all, not as a parse error.
  EXPECT_EQ(reply.error(), "No response from daemon");
}

TEST_F(DaemonClient, AnswerSentBeforeTheRequestWasReadStillCounts) {
  // The daemon's refusal: one line, then close, without reading. A request larger than the
  // socket's buffer makes the write fail every time, with the answer waiting to be read.
  const auto path = dir_ / "refusing.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const std::string refusal = R"({"status":"error","message":"Permission denied"})" "\n";
  std::thread server([fd, &refusal] {
    const int c = ::accept(fd, nullptr, nullptr);
    (void)::write(c, refusal.data(), refusal.size());
    ::shutdown(c, SHUT_WR);
    ::close(c);
  });
  // The refusal already queued on the socket must win over the client's failed write and be
  // returned as a normal reply.
  const auto reply = run(send_request({{"cmd", "SYNC_GAME_PIDS"}, {"pids", std::vector<int>(400'000, 7)}}, path,
                                      dir_ / "system.sock"));
  server.join();
  ::close(fd);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["message"], "Permission denied");

  // Without an answer, the failed write is the error.
  const int fd2 = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::unlink(path.c_str());
  // The old socket file was unlinked first, because bind fails on an existing path; addr still
  // holds the same path.
  ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd2, 1), 0);
  // This server accepts and closes without writing, so there is no answer to fall back on.
  std::thread silent([fd2] { ::close(::accept(fd2, nullptr, nullptr)); });
  const auto none = run(send_request({{"cmd", "SYNC_GAME_PIDS"}, {"pids", std::vector<int>(400'000, 7)}}, path,
                                     dir_ / "system.sock"));
  silent.join();
  ::close(fd2);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Daemon socket error (" + path.string() + "): ")) << none.error();
}

TEST_F(DaemonClient, SystemSocketIsPreferredWhenItExists) {
  // While system.sock exists it is used even though the user path is passed; once that daemon's
  // scope ends, the user socket answers.
  ScriptedDaemon user(dir_ / "user.sock", [](const std::string&) { return std::string(R"({"who":"user"})"); });
  {
    ScriptedDaemon system(dir_ / "system.sock", [](const std::string&) { return std::string(R"({"who":"system"})"); });
    const auto reply = run(send_request({{"cmd", "STATUS"}}, dir_ / "user.sock", dir_ / "system.sock"));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["who"], "system");
  }
  const auto reply = run(send_request({{"cmd", "STATUS"}}, dir_ / "user.sock", dir_ / "system.sock"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["who"], "user");
}

TEST_F(DaemonClient, SocketPathChoice) {
  const auto system = dir_ / "run" / "kestrune.sock";
  const auto runtime = dir_ / "xdg";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(system.parent_path());
  // The system path wins whenever it exists, whatever its file type. Otherwise the runtime
  // directory's kestrune.sock is used if present, and failing that the system path is returned
  // anyway.
  EXPECT_EQ(choose_socket_path(runtime.string(), system), system) << "nothing exists";
  std::ofstream(runtime / "kestrune.sock") << "";
  EXPECT_EQ(choose_socket_path(runtime.string(), system), runtime / "kestrune.sock");
  std::filesystem::create_directory(system);  // any file type counts
  EXPECT_EQ(choose_socket_path(runtime.string(), system), system);
  std::filesystem::remove(system);
  // With no runtime directory, the fallback candidate is /tmp/kestrune.sock, and this machine may
  // or may not have one, so the expectation follows its presence.
  EXPECT_EQ(choose_socket_path(std::nullopt, system), path_exists("/tmp/kestrune.sock") ? "/tmp/kestrune.sock" : system);
}

TEST_F(DaemonClient, SocketOfAnotherUserIsNotTrusted) {
  // Only root can fork a child that switches to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // Another user made the fallback socket first and listens on it, posing as the daemon.
  const auto runtime = dir_ / "tmp";
  std::filesystem::create_directories(runtime);
  // Full permissions let the child, once running as uid 65534, create its socket inside the test
  // directory.
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  std::filesystem::permissions(runtime, std::filesystem::perms::all);
  const auto path = runtime / "kestrune.sock";
  // ready tells the parent the listener is up. heard reports whether the child received any bytes,
  // as y or n, within a two-second receive timeout.
  int ready[2], heard[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(heard), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes 2 and 3 mark a failed identity switch and a failed bind or listen.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) ::_exit(3);
    (void)::write(ready[1], "r", 1);
    const int connection = ::accept(listener, nullptr, nullptr);
    timeval bound{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buffer[256];
    const char got = ::read(connection, buffer, sizeof buffer) > 0 ? 'y' : 'n';
    (void)::write(heard[1], &got, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";

  const auto system = dir_ / "no-system.sock";
  // Although the runtime directory holds a kestrune.sock, the choice falls to the absent system
  // path.
  EXPECT_EQ(choose_socket_path(runtime.string(), system), system);
  // Connecting straight to that path must fail with the peer's uid in the error, before any
  // request bytes are written.
  const auto reply = run(send_request({{"cmd", "SYNC_GAME_PIDS"}, {"pids", {4242}}}, path, system));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Daemon socket error (" + path.string() + "): served by uid 65534, neither root nor this user");
  ASSERT_EQ(::read(heard[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'n') << "the request reached the other user's listener";
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], heard[0], heard[1]}) ::close(fd);
}

TEST_F(DaemonClient, ClearSteeringEmptiesRoutesPortsThenPids) {
  ScriptedDaemon daemon(dir_ / "d.sock", [](const std::string&) { return std::string(R"({"status":"ok"})"); });
  run(clear_steering(daemon_requester(dir_ / "d.sock", dir_ / "system.sock")));
  // The three syncs go out in this order, each with an empty list.
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"SYNC_ROUTES","ips":[]})",
                                                         R"({"cmd":"SYNC_GAME_PORTS","ports":[]})",
                                                         R"({"cmd":"SYNC_GAME_PIDS","pids":[]})"}));
  // Without a daemon it neither throws nor hangs.
  run(clear_steering(daemon_requester(dir_ / "none.sock", dir_ / "system.sock")));
}

}  // namespace
}  // namespace kestrune::desktop
