/*
 * Checks build_status and the round1 and float_json helpers it relies on. build_status turns a
 * metrics snapshot, the detection flag, the game list and an optional daemon reply into the status
 * JSON. Table-driven cases pin which source wins for each figure: an exchange hop measurement, the
 * better of the two routes in the multipath stats, or the snapshot's own cells.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/api.h"

namespace kestrune::desktop {
namespace {

// Builds a successful reply with dns_active set; every case that passes one expects tunnel_up to
// be true.
nlohmann::json stats_reply(nlohmann::json stats) {
  return {{"status", "ok"}, {"dns_active", true}, {"multipath_stats", std::move(stats)}};
}

TEST(StatusObject, RoundsToOneDecimalHalfAwayFromZero) {
  struct Case {
    double in;
    nlohmann::json out;
  };
  // Halfway values move away from zero: 31.25 becomes 31.3 and -0.25 becomes -0.3. NaN and
  // infinity become JSON null, since JSON has no number for them.
  const Case cases[] = {
      {31.26, 31.3}, {31.25, 31.3}, {31.24, 31.2}, {-0.25, -0.3}, {0.0, 0.0}, {12.0, 12.0},
      {std::numeric_limits<double>::quiet_NaN(), nullptr}, {std::numeric_limits<double>::infinity(), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(round1(c.in), c.out) << c.in;
  // Expecting the text 0.1 means the float must not be serialized with the extra digits of its
  // widened double value.
  EXPECT_EQ(float_json(0.1f).dump(), "0.1");
  EXPECT_EQ(float_json(std::numeric_limits<float>::quiet_NaN()), nullptr);
}

TEST(StatusObject, ExchangePointFigures) {
  MetricsSnapshot m;
  m.relay = 40;
  m.jitter = 7;
  m.loss = 2.5f;
  struct Case {
    const char* what;
    std::uint32_t ixptt;
    std::optional<nlohmann::json> reply;
    nlohmann::json rtt, jitter, loss;
    bool tunnel_up;
  };
  // The relay 40, jitter 7 and loss 2.5 set on m are the fallbacks for every figure. In "better of
  // two", each figure takes the smaller value from the two routes: RTT 20.04 gives 20.0, jitter
  // 1.25 gives 1.3, and loss 0.5 stays 0.5.
  const Case cases[] = {
      {"no daemon: the cells", 0, std::nullopt, 40.0, 7.0, 2.5, false},
      {"no stats: the cells", 0, nlohmann::json{{"status", "ok"}}, 40.0, 7.0, 2.5, false},
      {"exchange hop wins over the cells", 12, std::nullopt, 12.0, 7.0, 2.5, false},
      {"one route down", 0, stats_reply({{"rtt_a_ms", 0}, {"rtt_b_ms", 31.26}, {"fec", false}}), 31.3, 7.0, 2.5, true},
      {"better of two", 0, stats_reply({{"rtt_a_ms", 20.04}, {"rtt_b_ms", 31.26}, {"jitter_a_ms", 3.0},
                                        {"jitter_b_ms", 1.25}, {"loss_a_pct", 1.0}, {"loss_b_pct", 0.5}}),
       20.0, 1.3, 0.5, true},
      {"exchange hop wins over the routes", 9,
       stats_reply({{"rtt_a_ms", 20.0}, {"rtt_b_ms", 30.0}, {"egress", "A"}}), 9.0, 7.0, 2.5, true},
      {"no route RTT: the relay cell", 0, stats_reply({{"rtt_a_ms", 0}, {"egress", "A"}}), 40.0, 7.0, 2.5, true},
      {"a zero jitter takes the larger", 0, stats_reply({{"jitter_a_ms", 0}, {"jitter_b_ms", 4.0}}), 40.0, 4.0, 2.5, true},
      {"a negative loss takes the larger", 0, stats_reply({{"loss_a_pct", -1.0}, {"loss_b_pct", 4.0}}), 40.0, 7.0, 4.0,
       true},
      {"non-numbers fall back to the cells", 0, stats_reply({{"jitter_a_ms", "x"}, {"loss_b_pct", nullptr}}), 40.0,
       7.0, 2.5, true},
  };
  for (const auto& c : cases) {
    m.ixptt = c.ixptt;
    // Only the object is checked here; best_rtt is covered by the next test.
    const auto s = build_status(m, false, {}, c.reply).object;
    EXPECT_EQ(s["ix_rtt_ms"], c.rtt) << c.what;
    EXPECT_EQ(s["ix_jitter_ms"], c.jitter) << c.what;
    EXPECT_EQ(s["ix_loss_pct"], c.loss) << c.what;
    EXPECT_EQ(s["tunnel_up"], c.tunnel_up) << c.what;
  }
}

TEST(StatusObject, BestRouteAndCopiedMembers) {
  struct Case {
    nlohmann::json stats;
    double best;
  };
  // best_rtt is the smaller of the positive route RTTs. Zero, negative and non-numeric values are
  // skipped, and when no usable value remains the result is 0.0.
  const Case cases[] = {
      {{{"rtt_a_ms", 10.0}, {"rtt_b_ms", 5.0}}, 5.0},
      {{{"rtt_a_ms", 10.0}, {"rtt_b_ms", 0}}, 10.0},
      {{{"rtt_a_ms", -3.0}, {"rtt_b_ms", 7.5}}, 7.5},
      {{{"rtt_a_ms", "10"}}, 0.0},
      {nlohmann::json(nullptr), 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(build_status({}, false, {}, stats_reply(c.stats)).best_rtt, c.best) << c.stats;

  // A route name is copied only when it is text. Flags such as down_b and duplicating pass
  // through, while counters such as rx_count_a are not copied at all.
  const auto s = build_status({}, false, {},
                              stats_reply({{"route_a", 5}, {"route_b", "Rota B"}, {"down_b", true},
                                           {"rx_count_a", 3}, {"primary", "B"}, {"duplicating", true}}))
                     .object;
  EXPECT_EQ(s["route_a"], "Kestrune s01") << "a route name that is not text takes the default";
  EXPECT_EQ(s["route_b"], "Rota B");
  EXPECT_EQ(s["down_b"], true);
  EXPECT_EQ(s["primary"], "B");
  EXPECT_EQ(s["duplicating"], true);
  EXPECT_FALSE(s.contains("rx_count_a"));
  // This follows from stats_reply always setting dns_active to true.
  EXPECT_EQ(s["nameshield_active"], true);
}

TEST(StatusObject, LagCountsOnlyEnabledAcceptedGames) {
  MetricsSnapshot m;
  m.baseline = 90;
  m.relay = 60;
  GameRecord on{.id = "cs2", .enabled = true};
  GameRecord pending{.id = "x", .enabled = true, .pending_prompt = true};
  GameRecord off{.id = "y", .enabled = false};
  struct Case {
    bool detection;
    std::vector<GameRecord> games;
    std::uint32_t baseline, relay;
    int active, lag;
  };
  // Lag reduction is the whole percent by which relay beats baseline: (90 - 60) / 90 is 33.3,
  // expected as 33. It is 0 when no enabled game without a pending prompt counts as active, when
  // detection is off, when relay is not faster, or when nothing has been measured.
  const Case cases[] = {
      {true, {on, pending, off}, 90, 60, 1, 33},
      {true, {pending, off}, 90, 60, 0, 0},
      {true, {on}, 60, 90, 1, 0},   // the tunnel is slower: no reduction
      {true, {on}, 0, 0, 1, 0},     // nothing measured yet
      {false, {on, on}, 90, 60, 0, 0},
  };
  for (const auto& c : cases) {
    m.baseline = c.baseline;
    m.relay = c.relay;
    const auto s = build_status(m, c.detection, c.games, std::nullopt).object;
    EXPECT_EQ(s["active_games"], c.active);
    EXPECT_EQ(s["lag_reduction"], c.lag);
    EXPECT_EQ(s["dns_gain"], c.lag);
    EXPECT_EQ(s["detection_enabled"], c.detection);
  }
}

TEST(StatusObject, HistoriesAndAddresses) {
  MetricsSnapshot m;
  m.baseline_history = {1, 2, 3};
  m.optimized_history = {4};
  m.gateway_ip = "192.168.0.1";
  // No provider address is set in the snapshot, so provider_ip is expected as null.
  const auto t = build_status(m, true, {}, std::nullopt).object;
  EXPECT_EQ(t["baseline_history"], (nlohmann::json{1, 2, 3}));
  EXPECT_EQ(t["optimized_history"], (nlohmann::json{4}));
  EXPECT_EQ(t["local_gw_ip"], "192.168.0.1");
  EXPECT_EQ(t["provider_ip"], nullptr);
}

}  // namespace
}  // namespace kestrune::desktop
