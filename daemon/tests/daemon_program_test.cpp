// The kestrune-daemon program on its control socket. As root, the daemon itself runs either
// as an ordinary user (setpriv) or inside private mount and network namespaces, so that it
// never touches the machine's own /run, routes or firewall.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/unix_line.h"

namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// When the test runs as root, the daemon and the flooding child run as this uid; kStrangerUid is a
// second uid that the refusal test expects to have no login session.
constexpr uid_t kDaemonUid = 65534;  // nobody
constexpr uid_t kStrangerUid = 65533;

// The exact reply to PING from a daemon that is not root and has nothing active; it is compared as
// a whole line.
const std::string kPong =
    R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,"message":"PONG"})";
const std::string kStatus =
    R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,"routed_ips":[]})";
// The shared start of every parse-error reply; each case appends the daemon's own message and the
// closing `"}`, or a trailing `*` to compare only a prefix.
const std::string kInvalid = R"({"status":"error","is_root":false,"dns_active":false,"optimization_active":false,)"
                             R"("message":"Invalid command: )";

using kestrune::testing::connect_unix;

using Client = kestrune::testing::UnixLineClient;

// Each test gets a fresh temporary directory that serves as XDG_RUNTIME_DIR, so the daemon's
// socket appears at dir_/kestrune.sock and never in a shared location.
class DaemonProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kestrune-daemon-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The directory is opened to every user right after this, because under root the daemon runs
    // as uid 65534 and must create its socket inside it.
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);
    // start_as_user waits for this exact path in the daemon's "listening" line.
    socket_ = dir_ + "/kestrune.sock";
  }
  void TearDown() override {
    daemon_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  // The daemon as an ordinary user with XDG_RUNTIME_DIR pointing at the test's directory.
  void start_as_user() {
    std::vector<std::string> argv;
    // As root, setpriv switches real and effective ids to kDaemonUid and drops supplementary
    // groups, so the daemon reports itself as not root; otherwise the test's own user runs it.
    if (::geteuid() == 0) {
      argv = {"setpriv", "--reuid=" + std::to_string(kDaemonUid), "--regid=" + std::to_string(kDaemonUid),
              "--clear-groups", KESTRUNE_DAEMON_BIN};
    } else {
      argv = {KESTRUNE_DAEMON_BIN};
    }
    daemon_ = ChildProcess::start({.argv = argv, .env = {{"XDG_RUNTIME_DIR", dir_}}});
    // An ASSERT inside this void helper returns only from the helper, so a caller goes on with
    // daemon_ already set.
    ASSERT_TRUE(daemon_->wait_for("IPC Socket listening on " + socket_, 10s)) << daemon_->output();
  }

  std::string dir_;
  std::string socket_;
  std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(DaemonProgram, AnswersEveryRequestLineOnItsSocket) {
  start_as_user();
  EXPECT_THAT(daemon_->output(), HasSubstr("Running as root/elevated: false"));
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode 0666 lets any local user connect; whether a peer is served is decided per connection, as
  // the refusal test shows.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // The longest list a request may hold, in a line of several kilobytes.
  std::string ports;
  // 1024 ports, 60000 to 61023, joined as "60000,60001,…", which gives a request line of about 6
  // KB.
  for (int i = 0; i < 1024; ++i) ports += (i ? "," : "") + std::to_string(60000 + i);
  struct Case {
    std::string name;
    std::string sent;
    std::vector<std::string> replies;  // a reply ending in "*" is matched as a prefix
  };
  // All cases go over one connection in order. For "missing enabled", the column is 17 because
  // `{"cmd":"SET_DNS"}` is 17 characters long. "two in one write" also shows that a line ending in
  // CRLF is accepted.
  const std::vector<Case> cases = {
      {"ping", "{\"cmd\":\"PING\"}\n", {kPong}},
      {"status", "{\"cmd\":\"STATUS\"}\n", {kStatus}},
      {"member order", "{\"enabled\":false,\"cmd\":\"SET_OPTIMIZATION\"}\n",
       {R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,)"
        R"("message":"Optimization set to false"})"}},
      {"missing enabled", "{\"cmd\":\"SET_DNS\"}\n", {kInvalid + "missing member `enabled` at line 1 column 17\"}"}},
      {"tag case", "{\"cmd\":\"Ping\"}\n", {kInvalid + "unknown command `Ping`, expected one of `PING`, *"}},
      {"bad IPv4", "{\"cmd\":\"SYNC_ROUTES\",\"ips\":[\"198.51.100.300\"]}\n",
       {kInvalid + "invalid IPv4 address \\\"198.51.100.300\\\"*"}},
      {"empty line", "\n", {kInvalid + "empty request, expected a JSON object at line 1 column 0\"}"}},
      {"two in one write", "{\"cmd\":\"PING\"}\n{\"cmd\":\"STATUS\"}\r\n", {kPong, kStatus}},
      {"the longest list", "{\"cmd\":\"SAMPLE_PORTS\",\"ports\":[" + ports + "]}\n",
       {R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,"message":""})"}},
  };
  Client client(socket_);
  ASSERT_TRUE(client.connected());
  for (const auto& c : cases) {
    client.send(c.sent);
    for (const auto& expected : c.replies) {
      auto got = client.line();
      ASSERT_TRUE(got) << c.name;
      // For example, the tag-case expectation is cut back to everything before the `*` and used as
      // a prefix.
      if (expected.ends_with('*')) {
        EXPECT_THAT(*got, StartsWith(expected.substr(0, expected.size() - 1))) << c.name;
      } else {
        EXPECT_EQ(*got, expected) << c.name;
      }
    }
  }

  // A last line without "\n" is answered, then the stream ends.
  client.send("{\"cmd\":\"PING\"}");
  // After the sending side is closed, the unterminated PING must still get its reply before the
  // stream ends.
  client.close_sending();
  EXPECT_EQ(client.line(), kPong);
  EXPECT_TRUE(client.at_end());

  // Bytes that are not UTF-8 end the connection without a reply; the daemon serves on.
  Client broken(socket_);
  // 0xFF and 0xFE can never occur in UTF-8; the next client then shows that the daemon is still
  // serving.
  broken.send("{\"cmd\":\"PI\xff\xfeNG\"}\n");
  EXPECT_TRUE(broken.at_end());
  Client next(socket_);
  next.send("{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(next.line(), kPong);
}

TEST_F(DaemonProgram, RefusesAPeerWithoutALoginSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A /run/user/<uid> directory would make the stranger look like a logged-in user, so the test
  // runs only when none exists.
  if (std::filesystem::exists("/run/user/" + std::to_string(kStrangerUid))) {
    GTEST_SKIP() << "uid " << kStrangerUid << " has a login session on this machine";
  }
  start_as_user();

  // The peer's credentials are taken at connect, so the child connects as the stranger and
  // hands the connected socket back over a socket pair.
  int pair[2];
  // The pair carries the stranger's connected descriptor back to the parent, which then does the
  // talking.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Groups and gid are dropped before the uid, because once the uid is no longer root those
    // calls would fail. Exit codes 2, 3 and 4 tell which step failed and are printed via
    // WEXITSTATUS.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kStrangerUid, kStrangerUid, kStrangerUid) != 0 ||
        ::setresuid(kStrangerUid, kStrangerUid, kStrangerUid) != 0) {
      ::_exit(2);
    }
    const int fd = connect_unix(socket_);
    if (fd < 0) ::_exit(3);
    char byte = 0;
    iovec iov{&byte, 1};
    // The buffer is sized and aligned for one cmsghdr carrying a single int under SCM_RIGHTS; the
    // one data byte goes with it, and the parent checks for exactly 1 byte.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 4);
  }
  ::close(pair[1]);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The descriptor now owned by the parent still carries the stranger's credentials, because they
  // were captured at connect time.
  const auto got = ::recvmsg(pair[0], &msg, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pair[0]);
  ASSERT_EQ(got, 1) << "child exit status " << WEXITSTATUS(status);
  int fd = -1;
  // This reads the descriptor out of the first control message; the ASSERT on 1 byte above guards
  // this step.
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);

  Client stranger(fd);
  stranger.send("{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(stranger.line(), R"({"status":"error","is_root":false,"dns_active":false,"optimization_active":false,)"
                             R"("message":"Permission denied"})");
  EXPECT_TRUE(stranger.at_end());
  // The daemon is expected to log the refusal in addition to sending the Permission denied reply.
  EXPECT_TRUE(daemon_->wait_for("IPC connection refused: peer is not an authorized local user", 5s));

  // Root is always let in.
  Client root(socket_);
  root.send("{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(root.line(), kPong);
}

TEST_F(DaemonProgram, ASecondInstanceTouchesNothingAndExitsOne) {
  start_as_user();
  Client first(socket_);
  first.send("{\"cmd\":\"PING\"}\n");
  ASSERT_EQ(first.line(), kPong);

  // The second instance gets the same user and the same XDG_RUNTIME_DIR as the first, so it
  // contends for the same socket and lock.
  std::vector<std::string> argv = {KESTRUNE_DAEMON_BIN};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(kDaemonUid),
                               "--regid=" + std::to_string(kDaemonUid), "--clear-groups"});
  }
  auto second = ChildProcess::start({.argv = argv, .env = {{"XDG_RUNTIME_DIR", dir_}}});
  // Exit status 1 within 15 s, and no "listening" line, shows it gave up before touching the first
  // instance's socket.
  EXPECT_EQ(second->wait_exit(15s), 1);
  EXPECT_THAT(second->output(), HasSubstr("Error: another kestrune-daemon is already running"));
  EXPECT_THAT(second->output(), ::testing::Not(HasSubstr("IPC Socket listening")));

  // The first one's socket is still its own.
  Client again(socket_);
  again.send("{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(again.line(), kPong);
}

TEST_F(DaemonProgram, AFallbackPathThatAnotherUserMadeFirstIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users in a private /tmp";
  auto probe = kestrune::testing::run_command({"unshare", "-m", "true"});
  if (probe.status != 0) GTEST_SKIP() << "unshare -m is refused here: " << probe.output;
  const std::string stranger = std::to_string(kStrangerUid);
  // Without XDG_RUNTIME_DIR the daemon falls back to /tmp, where anyone may be first.
  for (const std::string planted : {"/tmp/kestrune.sock", "/tmp/kestrune.lock"}) {
    // Each planted path is tested in its own fresh mount namespace, so one run leaves nothing
    // behind for the next.
    SCOPED_TRACE(planted);
    // The build tree may itself be below /tmp: the program is opened before the mount hides
    // it, and copied into the private /tmp.
    const std::string script = "exec 3<\"$0\" && mount -t tmpfs -o mode=1777 tmpfs /tmp && cat <&3 >/tmp/daemon && "
                               "chmod 0755 /tmp/daemon && touch " + planted + " && chown " + stranger + " " + planted +
                               " && exec setpriv --reuid=" + std::to_string(kDaemonUid) + " --regid=" +
                               std::to_string(kDaemonUid) + " --clear-groups /tmp/daemon 3<&-";
    // `$0` inside the script is KESTRUNE_DAEMON_BIN. Descriptor 3 holds it open across the tmpfs
    // mount so it can be copied into the private /tmp, and 3<&- closes it before the daemon
    // starts. unset_env forces the /tmp fallback.
    auto daemon = ChildProcess::start({.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                                KESTRUNE_DAEMON_BIN},
                                       .unset_env = {"XDG_RUNTIME_DIR"}});
    EXPECT_EQ(daemon->wait_exit(15s), 1) << daemon->output();
    // The error line has to name the planted path, so either the socket or the lock file is
    // identified as the reason.
    EXPECT_THAT(daemon->output(), ::testing::ContainsRegex("Error: [^\n]*" + planted));
    EXPECT_THAT(daemon->output(), ::testing::Not(HasSubstr("IPC Socket listening")));
  }
}

TEST_F(DaemonProgram, RootIsAnsweredWhileAnotherUserHoldsHundredsOfConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The daemon's own user is admitted, so it is the one that floods; a low soft limit, as a
  // desktop session may give, is what the flood used to exhaust.
  daemon_ = ChildProcess::start({.argv = {"prlimit", "--nofile=256:4096", "--", "setpriv",
                                          "--reuid=" + std::to_string(kDaemonUid),
                                          "--regid=" + std::to_string(kDaemonUid), "--clear-groups",
                                          KESTRUNE_DAEMON_BIN},
                                 .env = {{"XDG_RUNTIME_DIR", dir_}}});
  // prlimit sets soft 256 and hard 4096. The check below expects 4096 for both, so the daemon has
  // raised its soft limit to the hard one.
  ASSERT_TRUE(daemon_->wait_for("IPC Socket listening on " + socket_, 10s)) << daemon_->output();
  auto limits = kestrune::testing::run_command({"cat", "/proc/" + std::to_string(daemon_->pid()) + "/limits"});
  EXPECT_THAT(limits.output, ::testing::ContainsRegex("Max open files +4096 +4096"));

  // The parent blocks on this pipe until the flooder has attempted all 300 connections.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t flooder = ::fork();
  if (flooder == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kDaemonUid, kDaemonUid, kDaemonUid) != 0 ||
        ::setresuid(kDaemonUid, kDaemonUid, kDaemonUid) != 0) {
      ::_exit(2);
    }
    std::vector<int> held;
    // Failed connects store -1. The held descriptors are never closed, so the connections stay
    // open until the flooder is killed.
    for (int i = 0; i < 300; ++i) held.push_back(connect_unix(socket_));
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  // The elapsed time is only printed; the assertions are the reply itself and the daemon's
  // 32-connection refusal line.
  const auto asked = std::chrono::steady_clock::now();
  Client root(socket_);
  root.send("{\"cmd\":\"PING\"}\n");
  const auto reply = root.line(5s);
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
  std::printf("root's PING answered in %.2f ms with 300 connections held by uid %u\n", waited.count() / 1000.0,
              kDaemonUid);
  EXPECT_EQ(reply, kPong);
  EXPECT_TRUE(daemon_->wait_for("IPC connection refused: uid " + std::to_string(kDaemonUid) + " already holds 32", 5s));

  // A line of megabytes costs the daemon no more than its limit (unbounded, one of 8 MB took it
  // to 454 MB; the bound leaves room for a sanitizer's own memory).
  Client huge(socket_);
  // 8 << 20 is 8,388,608 bytes with no newline, far past the 65536-byte line limit that the daemon
  // reports.
  huge.send(std::string(8 << 20, 'x'));
  EXPECT_THAT(huge.line().value_or(""), HasSubstr("request line longer than 65536 bytes"));
  auto status = kestrune::testing::run_command({"cat", "/proc/" + std::to_string(daemon_->pid()) + "/status"});
  const auto hwm = status.output.find("VmHWM:");
  ASSERT_NE(hwm, std::string::npos);
  // VmHWM is in kB, so the bound is 256 × 1024 kB = 256 MB at the peak; stol skips the spaces
  // after "VmHWM:".
  EXPECT_LT(std::stol(status.output.substr(hwm + 6)), 256 * 1024) << "kB at the peak";

  ::kill(flooder, SIGKILL);
  ::waitpid(flooder, nullptr, 0);
}

TEST_F(DaemonProgram, EachShutdownSignalExitsZeroAndRemovesTheSocket) {
  // What a killed instance leaves behind (a file of the daemon's own user) is replaced at start.
  { std::FILE* f = std::fopen(socket_.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  if (::geteuid() == 0) {
    // The stale file belongs to the daemon's own user, which is the kind of leftover the daemon
    // replaces at start.
    ASSERT_EQ(::chown(socket_.c_str(), kDaemonUid, kDaemonUid), 0);
  }
  // Each signal gets a freshly started daemon; the reset at the end of the loop clears the handle
  // before the next start.
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    start_as_user();
    Client client(socket_);
    client.send("{\"cmd\":\"PING\"}\n");
    EXPECT_EQ(client.line(), kPong);
    daemon_->send_signal(sig);
    EXPECT_EQ(daemon_->wait_exit(15s), 0) << daemon_->output();
    EXPECT_THAT(daemon_->output(), HasSubstr("Shutting down Kestrune Daemon..."));
    EXPECT_FALSE(std::filesystem::exists(socket_));
    daemon_.reset();
  }
}

TEST_F(DaemonProgram, CleanupRemovesTheSocketOfAKilledDaemonAndLeavesALiveOneAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
  auto probe = kestrune::testing::run_command({"unshare", "-m", "-n", "true"});
  if (probe.status != 0) GTEST_SKIP() << "unshare -m -n is refused here: " << probe.output;

  // In one private /run: a live daemon, then the same daemon killed, each time with --cleanup as
  // the unit's ExecStopPost runs it.
  const auto run = kestrune::testing::run_command(
      {"unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
       R"(mount -t tmpfs tmpfs /run || exit 9
          "$0" >/dev/null 2>&1 & daemon=$!
          for _ in $(seq 200); do [ -S /run/kestrune.sock ] && break; sleep 0.05; done
          "$0" --cleanup >/dev/null 2>&1; echo "cleanup beside a live daemon: $?"
          [ -S /run/kestrune.sock ] && echo "live socket kept"
          kill -KILL "$daemon"; wait "$daemon" 2>/dev/null
          [ -S /run/kestrune.sock ] && echo "a killed daemon leaves its socket"
          "$0" --cleanup >/dev/null 2>&1; echo "cleanup after the kill: $?"
          [ -e /run/kestrune.sock ] || echo "stale socket removed")",
       KESTRUNE_DAEMON_BIN},
      30s);
  // Cleanup exits 1 and keeps the socket while a daemon is alive, and exits 0 and removes the
  // socket after a SIGKILL.
  EXPECT_EQ(run.output,
            "cleanup beside a live daemon: 1\nlive socket kept\na killed daemon leaves its socket\n"
            "cleanup after the kill: 0\nstale socket removed\n");
}

TEST_F(DaemonProgram, AsRootListensOnRunAndShutsDownInPrivateNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
  auto probe = kestrune::testing::run_command({"unshare", "-m", "-n", "true"});
  if (probe.status != 0) GTEST_SKIP() << "unshare -m -n is refused here: " << probe.output;

  // A tmpfs on /run inside the namespace: the machine's own /run is never touched.
  daemon_ = ChildProcess::start({.argv = {"unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
                                          "mount -t tmpfs tmpfs /run && exec \"$0\"", KESTRUNE_DAEMON_BIN}});
  ASSERT_TRUE(daemon_->wait_for("IPC Socket listening on /run/kestrune.sock", 10s)) << daemon_->output();
  EXPECT_THAT(daemon_->output(), HasSubstr("Running as root/elevated: true"));
  // Going through /proc/<pid>/root reaches the daemon's private /run from outside its mount
  // namespace.
  const std::string path = "/proc/" + std::to_string(daemon_->pid()) + "/root/run/kestrune.sock";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  Client client(path);
  client.send("{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(client.line(),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":false,"message":"PONG"})");

  daemon_->send_signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(15s), 0) << daemon_->output();
  // SIGTERM as root runs the network-level shutdown path, which a daemon that is not root never
  // reaches.
  EXPECT_THAT(daemon_->output(), HasSubstr("Disabling ZIR network-level optimization"));
}

}  // namespace
