/*
 * Tests for the relay's metrics code: escaping and number spelling for the text exposition format,
 * the line shapes of families and samples, the full scrape built from counter values and process
 * figures, classification of an HTTP request head for the metrics endpoint, parsing of process
 * stat text, and counters bumped from many threads. Most tests feed fixed inputs and compare exact
 * text or values. Only the own-process test reads live data, so it checks loose bounds. The thread
 * test reads the totals with sum() only after every thread is joined.
 */
#include "relay/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrune::relay {
namespace {

TEST(Exposition, LabelValuesAndHelpTextAreEscaped) {
  // Each case holds raw text, its escaped label-value form and its escaped HELP form. The last
  // case shows the split: backslash, quote and newline become \\\"\n in a label, but \\"\n in HELP
  // text.
  struct Case {
    std::string_view raw, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},  // quotes matter only inside label values
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_label_value(c.raw), c.label) << c.raw;
    EXPECT_EQ(escape_help(c.raw), c.help) << c.raw;
  }
}

TEST(Exposition, SampleValuesAreWrittenAsTheFormatSpellsThem) {
  struct Case {
    double v;
    // The largest value prints in exponent form while 9007199254740991 still prints as plain
    // digits, so whole numbers are not always spelled as integers; infinities and NaN use the
    // format's own words.
    std::string_view text;
  } cases[] = {
      {0, "0"}, {1, "1"}, {-3, "-3"}, {18446744073709551615.0, "1.8446744073709552e+19"},
      {9007199254740991.0, "9007199254740991"}, {0.25, "0.25"}, {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_sample_value(c.v), c.text) << c.v;
}

TEST(Exposition, FamiliesAndSamplesHaveTheirLineShapes) {
  Exposition e;
  // The HELP text holds both a backslash and a newline, and the b label below holds a quote, so
  // one rendering exercises both escapers.
  e.family("x_total", "Counts \\ things.\nSecond line.", Exposition::Type::Counter);
  e.sample("x_total", {{"a", "1"}, {"b", "q\"uote"}}, 2);
  e.family("y", "A gauge.", Exposition::Type::Gauge);
  e.sample("y", 0.5);
  // Label pairs are joined by commas with no spaces, and the value follows one space after the
  // name or the closing brace.
  EXPECT_EQ(e.text(),
            "# HELP x_total Counts \\\\ things.\\nSecond line.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"1\",b=\"q\\\"uote\"} 2\n"
            "# HELP y A gauge.\n"
            "# TYPE y gauge\n"
            "y 0.5\n");
}

// The scrape as a whole: every family announced once with HELP then TYPE before its samples,
// counters named *_total, and the values where they belong.
TEST(Exposition, TheScrapeAnnouncesEveryFamilyBeforeItsSamples) {
  // Only some slots are set; the rest stay zero yet must still be rendered, as the bad_tag and
  // peer_out lines expected below show.
  CounterValues c;
  c.handshakes_answered = 3;
  c.handshakes_refused[static_cast<std::size_t>(HandshakeRefusal::RateLimited)] = 4;
  c.datagrams[static_cast<std::size_t>(Direction::ClientToGame)] = 10;
  c.bytes[static_cast<std::size_t>(Direction::ClientToGame)] = 12'000;
  c.drops[static_cast<std::size_t>(Drop::ForeignSource)] = 5;
  c.parity_groups = 6;
  c.rebuilt = 1;
  // 1.7e9 must come out as 1700000000, with no exponent.
  ProcessStats p{.cpu_seconds = 1.5, .resident_bytes = 4096, .open_fds = 9, .max_fds = 1024, .start_time_seconds = 1.7e9};
  // The 2 and 1 become the primary and secondary session gauges; the version holds quotes so the
  // build_info label checks escaping.
  const std::string text = render_metrics(c, 2, 1, p, "0.1.0 \"dev\"");

  std::map<std::string, std::string> type_of;
  std::set<std::string> helped;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // An empty line would mean a stray blank line or output that does not end in a newline.
    ASSERT_FALSE(line.empty());
    if (line.starts_with("# HELP ")) {
      // The family name runs from offset 7 to the next space, so "# HELP y A gauge." yields "y".
      const auto name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(name).second) << "announced twice: " << name;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      EXPECT_TRUE(helped.contains(name)) << "TYPE before HELP: " << name;
      type_of[name] = type;
      if (type == "counter") {
        EXPECT_TRUE(name.ends_with("_total")) << name;
      }
      continue;
    }
    // A sample's name ends at its first brace or space: "x_total{a=...} 2" gives "x_total", which
    // must already have a TYPE line.
    const auto name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(type_of.contains(name)) << "sample before its TYPE: " << line;
  }
  for (const auto* expected : {
           "kestrune_relay_sessions{kind=\"primary\"} 2\n",
           "kestrune_relay_sessions{kind=\"secondary\"} 1\n",
           "kestrune_relay_handshakes_answered_total 3\n",
           "kestrune_relay_handshakes_refused_total{reason=\"rate_limited\"} 4\n",
           "kestrune_relay_handshakes_refused_total{reason=\"bad_tag\"} 0\n",
           "kestrune_relay_datagrams_total{direction=\"client_to_game\"} 10\n",
           "kestrune_relay_bytes_total{direction=\"client_to_game\"} 12000\n",
           "kestrune_relay_datagrams_total{direction=\"peer_out\"} 0\n",
           "kestrune_relay_drops_total{reason=\"foreign_source\"} 5\n",
           "kestrune_relay_parity_groups_total 6\n",
           "kestrune_relay_rebuilt_datagrams_total 1\n",
           "process_cpu_seconds_total 1.5\n",
           "process_resident_memory_bytes 4096\n",
           "process_open_fds 9\n",
           "process_max_fds 1024\n",
           "process_start_time_seconds 1700000000\n",
           "kestrune_relay_build_info{version=\"0.1.0 \\\"dev\\\"\"} 1\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(type_of["kestrune_relay_sessions"], "gauge");
  EXPECT_EQ(type_of["process_cpu_seconds_total"], "counter");
  // 14 is 8 relay families, 5 process families and build_info, so no family may be split or
  // duplicated under another name.
  EXPECT_EQ(type_of.size(), 14u);
}

TEST(MetricsRequestHead, OnlyAWellFormedGetOfTheMetricsPathIsServed) {
  struct Case {
    std::string_view head;
    // The cases show that the path is judged before the method, so POST to another path is
    // NotFound. The request line needs exactly one space between parts and version HTTP/1.0 or
    // 1.1. A query string is ignored, and bare LF endings are accepted.
    MetricsRequest want;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", MetricsRequest::Metrics},
      {"GET /metrics HTTP/1.0\r\n\r\n", MetricsRequest::Metrics},
      {"GET /metrics?name[]=up HTTP/1.1\r\n\r\n", MetricsRequest::Metrics},
      {"GET /metrics HTTP/1.1\n\n", MetricsRequest::Metrics},
      {"GET / HTTP/1.1\r\n\r\n", MetricsRequest::NotFound},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", MetricsRequest::NotFound},
      {"GET /metricsx HTTP/1.1\r\n\r\n", MetricsRequest::NotFound},
      {"POST /metrics HTTP/1.1\r\n\r\n", MetricsRequest::MethodNotAllowed},
      {"POST /other HTTP/1.1\r\n\r\n", MetricsRequest::NotFound},
      {"GET /metrics\r\n\r\n", MetricsRequest::BadRequest},
      {"GET  /metrics HTTP/1.1\r\n\r\n", MetricsRequest::BadRequest},
      {"GET /metrics HTTP/2\r\n\r\n", MetricsRequest::BadRequest},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", MetricsRequest::BadRequest},
      {"get /metrics HTTP/1.1\r\n\r\n", MetricsRequest::BadRequest},
      {"GET metrics HTTP/1.1\r\n\r\n", MetricsRequest::BadRequest},
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", MetricsRequest::BadRequest},
      {" GET /metrics HTTP/1.1\r\n\r\n", MetricsRequest::BadRequest},
      {"\r\n\r\n", MetricsRequest::BadRequest},
      {"", MetricsRequest::BadRequest},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_request(c.head), c.want) << c.head;
}

TEST(MetricsRequestHead, TheHeadEndsAtTheFirstEmptyLine) {
  // "GET / HTTP/1.1\r\n" is 16 bytes, "A: b\r\n" brings it to 22, and the blank "\r\n" to 24,
  // where the body starts; the LF-only head ends at 14+1+1 = 16.
  EXPECT_EQ(request_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
  EXPECT_EQ(request_head_end("GET / HTTP/1.1\n\n"), 16u);
  EXPECT_FALSE(request_head_end("GET / HTTP/1.1\r\nA: b\r\n"));
  EXPECT_FALSE(request_head_end(""));
}

TEST(ProcessStats, StatFieldsAreFoundPastANameThatHoldsSpacesAndParentheses) {
  // The name field "(kestrune) (x y)" holds spaces and parentheses, so fields must be counted from
  // after its final ')'. From there, utime is field 14, stime 15, starttime 22 and rss 24.
  const std::string stat =
      "4242 (kestrune) (x y) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 75 0 0 20 0 3 0 123456 90000000 2048 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0";
  const auto s = parse_proc_stat(stat);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->utime_ticks, 250u);
  EXPECT_EQ(s->stime_ticks, 75u);
  EXPECT_EQ(s->starttime_ticks, 123456u);
  EXPECT_EQ(s->rss_pages, 2048u);
  // Every cut, in steps of 7 bytes, up to the rss field must give no result at all rather than
  // partial figures.
  for (std::size_t n = 0; n < stat.size(); n += 7) {
    // Cut short anywhere before the last field read: no figures made up.
    if (n <= stat.find(" 2048 ")) {
      EXPECT_FALSE(parse_proc_stat(stat.substr(0, n))) << n;
    }
  }
  // A name without parentheses is refused.
  EXPECT_FALSE(parse_proc_stat("4242 kestrune S 1 2 3"));

  // btime is found on its own line among others; a non-numeric value or a missing line gives
  // nothing.
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"), 1765000000u);
  EXPECT_FALSE(parse_boot_time("cpu 1\nbtime x\n"));
  EXPECT_FALSE(parse_boot_time("cpu 1\n"));
}

TEST(ProcessStats, OwnProcessReadsAsPlausible) {
  const auto p = read_process_stats();
  EXPECT_GT(p.resident_bytes, 0);
  // Standard input, output and error alone account for three open descriptors.
  EXPECT_GE(p.open_fds, 3);
  EXPECT_GE(p.max_fds, p.open_fds);
  EXPECT_GT(p.start_time_seconds, 1.6e9);
}

TEST(RelayCounters, CountsOfManyThreadsAddUp) {
  RelayCounters counters;
  constexpr int kThreads = 8;
  constexpr int kEach = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads update one shared object, so the totals come out exact only if no increment is
    // lost: 8 × 10000 = 80000 datagrams and 240000 bytes.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counters.carried(Direction::GameToClient, 3);
        counters.dropped(Drop::Replay);
      }
      // The arguments act as deltas, so eight calls leave 8 primary and 16 secondary sessions.
      counters.sessions_changed(1, 2);
    });
  }
  for (auto& t : threads) t.join();
  const auto v = counters.sum();
  EXPECT_EQ(v.datagrams[static_cast<std::size_t>(Direction::GameToClient)], std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(v.bytes[static_cast<std::size_t>(Direction::GameToClient)], std::uint64_t{kThreads} * kEach * 3);
  EXPECT_EQ(v.drops[static_cast<std::size_t>(Drop::Replay)], std::uint64_t{kThreads} * kEach);
  // The direction no thread touched must stay at zero.
  EXPECT_EQ(v.datagrams[static_cast<std::size_t>(Direction::ClientToGame)], 0u);
  EXPECT_EQ(counters.primary_sessions(), kThreads);
  EXPECT_EQ(counters.secondary_sessions(), 2 * kThreads);
}

}  // namespace
}  // namespace kestrune::relay
