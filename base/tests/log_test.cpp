/*
 * Tests how log filter text is parsed into a default level plus per-module levels. It also tests
 * the global logging path: sinks attached with add_log_sink, levels applied with apply_log_filter,
 * and the line written for each event.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

namespace kestrune::base {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, ResolvesLevelsByLongestModulePrefix) {
  // A space after a comma is accepted. The bare first item sets the default level, and a bare
  // module name with no '=' gets trace.
  const auto parsed = parse_log_filter("warn, kestrune_relay=info,kestrune_relay::forwarder=debug,kestrune_client");
  ASSERT_TRUE(parsed.rejected.empty());
  const auto& f = parsed.filter;
  struct Case {
    const char* module;
    level_enum expected;
  } cases[] = {
      {"kestrune_daemon::state", level_enum::warn},
      {"kestrune_relay", level_enum::info},
      {"kestrune_relay::peer", level_enum::info},
      {"kestrune_relay::forwarder", level_enum::debug},
      {"kestrune_relay::forwarder::x", level_enum::debug},
      {"kestrune_relayx", level_enum::warn},  // a prefix must end at a path boundary
      {"kestrune_client::engine", level_enum::trace},
  };
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.module), c.expected) << c.module;
}

TEST(LogFilter, ReportsUnreadableDirectivesAndKeepsTheRest) {
  // Level names match regardless of case (OFF, Error). A directive with an unknown level or an
  // empty module is returned as rejected, while the directives after it still apply.
  const auto parsed = parse_log_filter("OFF,a=loud,=info,b=Error");
  EXPECT_EQ(parsed.filter.default_level, level_enum::off);
  EXPECT_EQ(parsed.rejected, (std::vector<std::string>{"a=loud", "=info"}));
  EXPECT_EQ(parsed.filter.level_for("b"), level_enum::err);
}

TEST(Logging, WritesOneLinePerEventWithTimeLevelModuleAndMessage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  add_log_sink(sink);
  apply_log_filter(parse_log_filter("info,kestrune_test::loud=trace").filter);

  logger("kestrune_test::quiet")->debug("hidden");
  logger("kestrune_test::quiet")->warn("Stale packet discarded: seq={}, session={}", 7, 9);
  logger("kestrune_test::loud")->trace("shown");
  // The sink is removed before out is read, so no further events reach the string.
  remove_log_sink(sink);

  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) [a-z_:]+: .*)");
  std::istringstream lines(out.str());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // Cuts off the timestamp. The text kept starts at the level, padded to five characters, as in
    // " WARN".
    got.push_back(l.substr(l.find('Z') + 2));
  }
  EXPECT_EQ(got, (std::vector<std::string>{" WARN kestrune_test::quiet: Stale packet discarded: seq=7, session=9",
                                           "TRACE kestrune_test::loud: shown"}));
  // Puts back a default filter so these global levels do not carry into other tests.
  apply_log_filter(LogFilter{});
}

}  // namespace
}  // namespace kestrune::base
