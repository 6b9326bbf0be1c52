// The handshake driver against two real kestrune-relay processes on loopback sharing one key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include "tests/support/log_capture.h"

#include "base/asio_address.h"
#include "base/bytes.h"
#include "base/log.h"
#include "client/handshake_driver.h"
#include "client/session.h"
#include "proto/packet.h"
#include "tests/support/child_process.h"

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
namespace fs = std::filesystem;
using Result = tl::expected<RouteId, ClientError>;

using CapturedLog = kestrune::testing::LogCapture;

// Starts two relay processes on loopback ports, sharing one key file in a temporary directory,
// plus a MultipathClient aimed at them. TearDown stops the relays with SIGINT and expects a clean
// exit.
class RealRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ks-client-relays-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The second relay loads the key file the first one created: a pair shares its key.
    for (int i = 0; i < 2; ++i) {
      // Each relay gets its own free UDP port on 127.0.0.1. RELAY_PEER is unset so the relay does
      // not take one from the test's environment.
      const auto port = kestrune::testing::free_udp_port();
      endpoints_[i] = SocketAddress::v4(0x7F000001, port);
      relays_[i] = ChildProcess::start({.argv = {KESTRUNE_RELAY_BIN},
                                        .env = {{"RELAY_BIND", base::format_socket_address(endpoints_[i])},
                                                {"RELAY_KEY_PATH", (dir_ / "server.key").string()},
                                                {"KESTRUNE_LOG", "info"},
                                                {"NO_COLOR", "1"}},
                                        .unset_env = {"RELAY_PEER"},
                                        .cwd = dir_.string()});
      // Both log lines are awaited: the key line gives the public key, and the listening line
      // shows the relay is ready for the handshake.
      const auto line = relays_[i]->wait_for("Tideway Relay Public Key (hex): ", 10s);
      ASSERT_TRUE(line) << relays_[i]->output();
      ASSERT_TRUE(relays_[i]->wait_for("Tideway Relay listening for client tunnels on", 10s)) << relays_[i]->output();
      // Takes the 64 hex characters that follow "(hex): ", which is 7 characters long.
      const auto hex = line->substr(line->find("(hex): ") + 7, 64);
      const auto key = decode_key_text(hex, false);
      ASSERT_TRUE(key) << *line;
      if (i == 1) {
        ASSERT_EQ(*key, relay_public_) << "the relays do not share their key";
      }
      relay_public_ = *key;
    }
    // The client starts with a fresh session id and initial key; the tests later check that a
    // handshake replaced that key.
    initial_key_ = initial_session_key();
    auto c = MultipathClient::create(io_.get_executor(), endpoints_[0], endpoints_[1], new_session_id(), initial_key_,
                                     {.redundancy = RedundancyMode::Adaptive});
    ASSERT_TRUE(c) << to_string(c.error());
    client_ = *c;
  }
  void TearDown() override {
    client_.reset();
    for (auto& r : relays_) {
      if (!r) continue;
      r->send_signal(SIGINT);
      EXPECT_EQ(r->wait_exit(5s), 0) << r->output();
    }
    fs::remove_all(dir_);
  }

  Result run(asio::awaitable<Result> task) {
    std::optional<Result> result;
    // The completion handler stores the result. run_one_for drives the context in 100 ms steps,
    // and restart is needed because a context that ran out of work stays stopped.
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr, Result r) { result = r; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(100ms);
    }
    // After 10 s without a result the test fails here, and a handshake-timeout error is returned
    // so callers still get a value.
    EXPECT_TRUE(result);
    return result.value_or(tl::unexpected(ClientError::handshake_timeout()));
  }

  // A probe on the egress route, tagged with the installed key: the relay answers it only if
  // it holds the same session key.
  bool egress_answers_probe() {
    const auto route = client_->egress();
    const auto key = client_->session_key();
    std::array<std::uint8_t, proto::kMaxPacketLen> packet{};
    const std::array<std::uint8_t, 1> fec_byte{0};
    // The probe is encoded with the client's current session key and next sequence number, so only
    // a relay holding that key decodes and answers it.
    const auto n = proto::encode_packet(key, client_->session_id(), client_->next_sequence(),
                                        client_->relay_timestamp_us(), proto::FLAG_PROBE, std::nullopt, fec_byte,
                                        packet);
    if (!n) return false;
    auto& socket = client_->socket(route);
    socket.send_to(asio::buffer(packet.data(), *n), base::to_endpoint(client_->route_address(route)));
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    // Each wait lasts up to 2 s. Replies that fail to decode or lack the probe flag are skipped,
    // and the loop waits again.
    while (::poll(&pfd, 1, 2000) > 0) {
      std::array<std::uint8_t, 1500> in{};
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      const auto got = socket.receive_from(asio::buffer(in), from, 0, ec);
      if (ec) return false;
      const auto decoded = proto::decode_packet(key, std::span<const std::uint8_t>(in.data(), got));
      if (decoded && (decoded->header.flags & proto::FLAG_PROBE)) return true;
    }
    return false;
  }

  // Stands in for the engine's receive loop: hands handshake responses to the client's inbox.
  asio::awaitable<void> feed_inbox(RouteId route) {
    std::array<std::uint8_t, 1500> in{};
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await client_->socket(route).async_receive_from(
          asio::buffer(in), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      // Drops errors, packets under 8 bytes and packets without the protocol magic in their first
      // two bytes. The flags are the big-endian 16 bits that follow.
      if (ec || n < 8 || base::load_be16(in.data()) != proto::kMagic) continue;
      if (base::load_be16(in.data() + 2) & proto::FLAG_HANDSHAKE_RESPONSE) {
        client_->deliver_to_handshake_inbox(route, std::span<const std::uint8_t>(in.data(), n));
      }
    }
  }

  fs::path dir_;
  std::array<SocketAddress, 2> endpoints_;
  std::array<std::unique_ptr<ChildProcess>, 2> relays_;
  proto::Key relay_public_{};
  proto::Key initial_key_{};
  asio::io_context io_;
  std::shared_ptr<MultipathClient> client_;
};

TEST_F(RealRelays, BothAnswerAndTheSessionKeyIsInstalled) {
  CapturedLog log;
  // Log capture is live during the handshake, so the calibration and egress lines below come from
  // it.
  const auto egress = run(initial_handshake(client_, relay_public_));
  ASSERT_TRUE(egress) << to_string(egress.error());
  EXPECT_EQ(client_->egress(), *egress);
  EXPECT_EQ(client_->published_primary(), *egress);
  EXPECT_TRUE(client_->duplicating());  // adaptive mode starts duplicating after a handshake
  EXPECT_NE(client_->session_key(), initial_key_);

  const auto text = log.text();
  EXPECT_THAT(text, ::testing::HasSubstr("Calibrated relay clock offset via A: "));
  EXPECT_THAT(text, ::testing::HasSubstr("Calibrated relay clock offset via B: "));
  EXPECT_THAT(text, ::testing::ContainsRegex("Egress relay 127\\.0\\.0\\.1:[0-9]+ \\(round trip: route A [0-9.]+(µs|ms), "
                                             "route B [0-9.]+(µs|ms)\\)"));
  // Same machine, same clock: the measured offset is at most a few milliseconds.
  EXPECT_LT(std::abs(client_->clock_offset_us()), 50'000);
  // The final check proves that the relay on the egress route holds the newly installed key.
  EXPECT_TRUE(egress_answers_probe());
}

TEST_F(RealRelays, SwitchEgressMovesToTheOtherRelay) {
  ASSERT_TRUE(run(initial_handshake(client_, relay_public_)));
  const auto before = client_->egress();
  const auto key_before = client_->session_key();

  // One inbox feeder per route runs on io_ alongside the switch and the rehandshake, which run()
  // drives through the same context.
  asio::co_spawn(io_, feed_inbox(RouteId::A), asio::detached);
  asio::co_spawn(io_, feed_inbox(RouteId::B), asio::detached);
  const auto switched = run(switch_egress(client_, relay_public_));
  ASSERT_TRUE(switched) << to_string(switched.error());
  // The egress must move to the route other than the one before, with a new session key.
  EXPECT_EQ(*switched, other_route(before));
  EXPECT_NE(client_->session_key(), key_before);

  const auto again = run(rehandshake(client_, relay_public_));
  ASSERT_TRUE(again) << to_string(again.error());
  // Cancelling both sockets ends the feeders through operation_aborted, and running the context
  // for 100 ms lets them return. No receive of theirs is then pending when the probe reads the
  // egress socket directly.
  client_->socket(RouteId::A).cancel();
  client_->socket(RouteId::B).cancel();
  io_.restart();
  io_.run_for(100ms);
  EXPECT_TRUE(egress_answers_probe());
}

}  // namespace
}  // namespace kestrune::client
