// The control socket against a local user who holds it: long lines, many connections, silence.
// Every connection of this test is the same uid, so the per-uid limit is the one it meets.
#include "daemon/server.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/tests/recording_runner.h"
#include "tests/support/unix_line.h"

namespace kestrune::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Client = kestrune::testing::UnixLineClient;

const std::string kPong =
    R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false,"message":"PONG"})";

class ControlSocket : public ::testing::Test {
 protected:
  void start(ControlLimits limits) {
    char tmpl[] = "/tmp/ks-control-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "kestrune.sock").string();
    auto state = std::make_shared<DaemonState>(std::make_shared<testing::RecordingRunner>(), false);
    auto acceptor = bind_control_socket(io_.get_executor(), path_);
    ASSERT_TRUE(acceptor) << acceptor.error();
    asio::co_spawn(io_, accept_loop(state, std::move(*acceptor), limits), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  fs::path dir_;
  std::string path_;
};

TEST_F(ControlSocket, ALineOverTheLimitIsAnsweredOnceAndClosesTheConnection) {
  start({});
  // The longest accepted line: a request padded with white space to the limit.
  const std::string request = R"({"cmd":"PING"})";
  Client at_limit(path_);
  at_limit.send(request + std::string(control::kMaxRequestLineBytes - request.size(), ' ') + "\n");
  EXPECT_EQ(at_limit.line(), kPong);

  for (const bool with_newline : {true, false}) {
    SCOPED_TRACE(with_newline ? "one byte over, then a newline" : "megabytes and no newline");
    Client over(path_);
    over.send(with_newline ? request + std::string(control::kMaxRequestLineBytes - request.size() + 1, ' ') + "\n"
                           : std::string(8 << 20, 'x'));
    const auto reply = over.line();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, HasSubstr(R"("status":"error")"));
    EXPECT_THAT(*reply, HasSubstr("Invalid command: request line longer than 65536 bytes"));
    EXPECT_TRUE(over.at_end());
  }
}

TEST_F(ControlSocket, AUserHoldsAtMostItsShareOfConnectionsAndSilentOnesAreClosed) {
  start({.connections_per_uid = 3, .idle = 500ms});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(path_));
    held.back()->send(R"({"cmd":"PING"})" "\n");
    ASSERT_EQ(held.back()->line(), kPong);
  }
  Client fourth(path_);
  const auto refused = fourth.line();
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr("Too many connections from this user (at most 3)"));
  EXPECT_TRUE(fourth.at_end());

  // A connection that ends gives its place back.
  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    Client again(path_);
    again.send(R"({"cmd":"PING"})" "\n");
    served = again.line() == kPong;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);

  // Half a line, then silence: the daemon closes it instead of waiting for ever, and the
  // connections that sent nothing more after their request go the same way.
  // The place of the connection above is given back a moment after it closed.
  std::unique_ptr<Client> silent;
  for (int attempt = 0; attempt < 50; ++attempt) {
    silent = std::make_unique<Client>(path_);
    silent->send(R"({"cmd":)");
    if (!silent->line(20ms)) break;
  }
  EXPECT_TRUE(silent->at_end(10s));
  for (auto& c : held) EXPECT_TRUE(c->at_end(10s));
}

}  // namespace
}  // namespace kestrune::daemon
