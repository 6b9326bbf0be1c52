/*
 * Backs the relay's scrape endpoint. Threads count into their own counter blocks, sum adds the
 * blocks without a lock, process figures come from /proc and getrlimit, and render_metrics writes
 * both out as text-format families through Exposition. The request helpers find where a request
 * head ends in a read buffer and classify its first line, so the endpoint can tell a metrics
 * request from a wrong path, a wrong method or a malformed line.
 */
#include "relay/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

namespace kestrune::relay {
namespace {

// Hands out block numbers in the order threads first count; relaxed order suffices because only
// distinct values matter.
std::atomic<std::size_t> next_block{0};

std::string read_file(const char* path) {
  // A file that cannot be opened reads as an empty string, which the parsers below turn into
  // nullopt.
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class E>
constexpr auto all() {
  std::array<E, kCountOf<E>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

}  // namespace

RelayCounters::Block& RelayCounters::local() noexcept {
  // Each thread draws its index once, on its first count; with 64 blocks the 65th thread gets 64 %
  // 64 = 0 and shares block 0 with the first.
  thread_local const std::size_t mine = next_block.fetch_add(1, std::memory_order_relaxed) % kBlocks;
  return blocks_[mine];
}

CounterValues RelayCounters::sum() const noexcept {
  CounterValues v;
  // Relaxed loads of cells still being added to: each sum is a real past count, but the sums need
  // not be from one instant, so a datagram may already be counted while its bytes are not.
  const auto load = [](const Cell& c) { return c.load(std::memory_order_relaxed); };
  for (const auto& b : blocks_) {
    v.handshakes_answered += load(b.handshakes_answered);
    for (std::size_t i = 0; i < v.handshakes_refused.size(); ++i) v.handshakes_refused[i] += load(b.handshakes_refused[i]);
    for (std::size_t i = 0; i < v.datagrams.size(); ++i) {
      v.datagrams[i] += load(b.datagrams[i]);
      v.bytes[i] += load(b.bytes[i]);
    }
    for (std::size_t i = 0; i < v.drops.size(); ++i) v.drops[i] += load(b.drops[i]);
    v.parity_groups += load(b.parity_groups);
    v.rebuilt += load(b.rebuilt);
  }
  return v;
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // The name is the only field that may hold anything; everything after its last ')' is numbers.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in(std::string(text.substr(close + 1)));
  // Fields from the third (state) on; utime is field 14, stime 15, starttime 22, rss 24.
  std::string field;
  ProcStat s;
  // n is the field number of the next token: text "7 (x y) S 1 ..." yields "S" as field 3. Fields
  // not kept may be non-numeric, as state is; fewer than 24 fields gives nullopt.
  for (int n = 3; n <= 24; ++n) {
    if (!(in >> field)) return std::nullopt;
    std::uint64_t value = 0;
    const bool numeric = std::from_chars(field.data(), field.data() + field.size(), value).ec == std::errc{};
    if (n == 14 || n == 15 || n == 22 || n == 24) {
      if (!numeric) return std::nullopt;
      if (n == 14) s.utime_ticks = value;
      if (n == 15) s.stime_ticks = value;
      if (n == 22) s.starttime_ticks = value;
      if (n == 24) s.rss_pages = value;
    }
  }
  return s;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(pos, end - pos);
    if (line.starts_with("btime ")) {
      std::uint64_t v = 0;
      const auto digits = line.substr(6);
      // Only the first btime line counts; if its value does not parse, the search ends with
      // nullopt instead of looking further. "btime 1000" gives 1000.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc{}) return v;
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

ProcessStats read_process_stats() {
  ProcessStats p;
  // sysconf returns -1 on failure, so the tick > 0 check then leaves every /proc-derived figure at
  // zero.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (const auto s = parse_proc_stat(read_file("/proc/self/stat")); s && tick > 0) {
    // Example: 100 ticks per second, utime 250 and stime 50 give 3.0 CPU seconds.
    p.cpu_seconds = static_cast<double>(s->utime_ticks + s->stime_ticks) / tick;
    p.resident_bytes = static_cast<double>(s->rss_pages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    if (const auto boot = parse_boot_time(read_file("/proc/stat"))) {
      // Boot time plus the start offset in ticks: btime 1000 and starttime 500 at 100 ticks per
      // second give 1005.
      p.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(s->starttime_ticks) / tick;
    }
  }
  std::error_code ec;
  // Each entry of /proc/self/fd is one open descriptor; an error opening or advancing stops the
  // count where it is.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    p.open_fds += 1;
  }
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) p.max_fds = static_cast<double>(r.rlim_cur);
  return p;
}

namespace {

std::string escaped(std::string_view v, bool quotes) {
  std::string out;
  out.reserve(v.size());
  // With quotes on, the four characters a, double quote, b, line feed come out as six: a,
  // backslash, double quote, b, backslash, n.
  for (const char c : v) {
    if (c == '\\' || (quotes && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view v) { return escaped(v, true); }
std::string escape_help(std::string_view v) { return escaped(v, false); }

std::string format_sample_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Counts stay exact up to 2^53, past anything a relay reaches.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

void Exposition::family(std::string_view name, std::string_view help, Type type) {
  // The name goes out unescaped, so callers must pass valid metric names; only the help text is
  // escaped.
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name,
                 type == Type::Counter ? "counter" : "gauge");
}

void Exposition::sample(std::string_view name,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> labels, double value) {
  // Example: name kestrune_relay_sessions, label kind=primary and value 3 give
  // kestrune_relay_sessions{kind="primary"} 3; with no labels the braces are left out.
  out_ += name;
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", k, escape_label_value(v));
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += format_sample_value(value);
  out_ += '\n';
}

namespace {

// Label values in the order of their enumerations.
constexpr std::array<std::string_view, kCountOf<HandshakeRefusal>> kRefusalLabels{
    "bad_tag", "low_order_key", "malformed", "rate_limited", "session_cap"};
constexpr std::array<std::string_view, kCountOf<Drop>> kDropLabels{
    "authentication", "replay", "target_not_public", "foreign_source", "oversized", "no_session"};
constexpr std::array<std::string_view, kCountOf<Direction>> kDirectionLabels{
    "client_to_game", "game_to_client", "peer_in", "peer_out"};

}  // namespace

// Each label_of indexes its array by the enumerator's value, so every array must list its labels
// in enum order, and kCount itself is not a valid argument.
std::string_view label_of(HandshakeRefusal r) noexcept { return kRefusalLabels[static_cast<std::size_t>(r)]; }
std::string_view label_of(Drop d) noexcept { return kDropLabels[static_cast<std::size_t>(d)]; }
std::string_view label_of(Direction d) noexcept { return kDirectionLabels[static_cast<std::size_t>(d)]; }

std::string render_metrics(const CounterValues& c, long primary_sessions, long secondary_sessions,
                           const ProcessStats& process, std::string_view version) {
  using T = Exposition::Type;
  const auto n = [](std::uint64_t v) { return static_cast<double>(v); };
  Exposition e;
  e.family("kestrune_relay_sessions", "Sessions the relay holds, by kind.", T::Gauge);
  e.sample("kestrune_relay_sessions", {{"kind", "primary"}}, static_cast<double>(primary_sessions));
  e.sample("kestrune_relay_sessions", {{"kind", "secondary"}}, static_cast<double>(secondary_sessions));

  e.family("kestrune_relay_handshakes_answered_total", "HandshakeInit datagrams answered, repeats included.",
           T::Counter);
  e.sample("kestrune_relay_handshakes_answered_total", n(c.handshakes_answered));
  e.family("kestrune_relay_handshakes_refused_total", "HandshakeInit datagrams left unanswered, by reason.", T::Counter);
  // Iterating every enumerator writes a sample for each reason even at zero, so every series
  // exists from the first scrape.
  for (const auto r : all<HandshakeRefusal>()) {
    e.sample("kestrune_relay_handshakes_refused_total", {{"reason", label_of(r)}},
             n(c.handshakes_refused[static_cast<std::size_t>(r)]));
  }

  e.family("kestrune_relay_datagrams_total", "Datagrams carried, by direction.", T::Counter);
  for (const auto d : all<Direction>()) {
    e.sample("kestrune_relay_datagrams_total", {{"direction", label_of(d)}}, n(c.datagrams[static_cast<std::size_t>(d)]));
  }
  e.family("kestrune_relay_bytes_total",
           "Bytes carried, by direction: game payloads towards and from the game server, whole datagrams on the peer "
           "link.",
           T::Counter);
  for (const auto d : all<Direction>()) {
    e.sample("kestrune_relay_bytes_total", {{"direction", label_of(d)}}, n(c.bytes[static_cast<std::size_t>(d)]));
  }
  e.family("kestrune_relay_drops_total", "Datagrams dropped, by reason.", T::Counter);
  for (const auto d : all<Drop>()) {
    e.sample("kestrune_relay_drops_total", {{"reason", label_of(d)}}, n(c.drops[static_cast<std::size_t>(d)]));
  }

  e.family("kestrune_relay_parity_groups_total", "Parity packets received from clients.", T::Counter);
  e.sample("kestrune_relay_parity_groups_total", n(c.parity_groups));
  e.family("kestrune_relay_rebuilt_datagrams_total", "Lost client datagrams rebuilt from parity and carried.",
           T::Counter);
  e.sample("kestrune_relay_rebuilt_datagrams_total", n(c.rebuilt));

  e.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", T::Counter);
  e.sample("process_cpu_seconds_total", process.cpu_seconds);
  e.family("process_resident_memory_bytes", "Resident memory size in bytes.", T::Gauge);
  e.sample("process_resident_memory_bytes", process.resident_bytes);
  e.family("process_open_fds", "Number of open file descriptors.", T::Gauge);
  e.sample("process_open_fds", process.open_fds);
  e.family("process_max_fds", "Maximum number of open file descriptors.", T::Gauge);
  e.sample("process_max_fds", process.max_fds);
  e.family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", T::Gauge);
  e.sample("process_start_time_seconds", process.start_time_seconds);

  e.family("kestrune_relay_build_info", "The relay's version; always 1.", T::Gauge);
  e.sample("kestrune_relay_build_info", {{"version", version}}, 1);
  return e.text();
}

std::optional<std::size_t> request_head_end(std::string_view buffer) noexcept {
  // Returns the offset just past the terminator: "GET / HTTP/1.1\r\n\r\n" gives 14 + 4 = 18. The
  // CRLF form is searched first.
  if (const auto p = buffer.find("\r\n\r\n"); p != std::string_view::npos) return p + 4;
  if (const auto p = buffer.find("\n\n"); p != std::string_view::npos) return p + 2;
  return std::nullopt;
}

MetricsRequest classify_request(std::string_view head) noexcept {
  auto line_end = head.find('\n');
  if (line_end == std::string_view::npos) return MetricsRequest::BadRequest;
  auto line = head.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // method SP target SP HTTP/1.x, nothing else.
  const auto sp1 = line.find(' ');
  // sp1 == 0 means an empty method and sp2 == sp1 + 1 an empty target; ruling out the latter is
  // what makes target.front() below valid.
  if (sp1 == std::string_view::npos || sp1 == 0) return MetricsRequest::BadRequest;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return MetricsRequest::BadRequest;
  const auto method = line.substr(0, sp1);
  auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second space, so a line with a third space fails the version check.
  const auto version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return MetricsRequest::BadRequest;
  for (const char c : method) {
    if (c < 'A' || c > 'Z') return MetricsRequest::BadRequest;
  }
  // Rejects control characters, tab included, anywhere on the line; a trailing CR was already
  // removed above.
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return MetricsRequest::BadRequest;
  }
  if (target.front() != '/') return MetricsRequest::BadRequest;
  // The query is dropped before matching: GET /metrics?x=1 HTTP/1.1 is Metrics.
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  // The path is judged before the method, so POST /other gives NotFound and POST /metrics gives
  // MethodNotAllowed.
  if (target != "/metrics") return MetricsRequest::NotFound;
  if (method != "GET") return MetricsRequest::MethodNotAllowed;
  return MetricsRequest::Metrics;
}

}  // namespace kestrune::relay
