/*
 * Sets up process-wide spdlog logging: one shared fan-out sink that every named logger writes to,
 * and a level filter that gives each logger its level from its module path. The state is created
 * once and never destroyed, and its mutex orders logger creation against filter changes.
 * install_logging reads the filter and color settings from the environment, attaches a
 * standard-error sink and applies the filter, and the filter text itself is parsed into a default
 * level plus per-module overrides.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "base/env.h"
#include "base/profile.h"

namespace kestrune::base {
namespace {

// The mutex makes a logger creation and a filter change happen one after the other, so a new
// logger never gets its level from a filter that is being replaced.
struct State {
  std::mutex mutex;
  LogFilter filter;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  bool installed = false;
};

State& state() {
  // Never destroyed: loggers may still be used by detached threads during exit.
  static State* s = new State;
  return *s;
}

// Matching ignores case, so "WARN" and "Warning" both give warn.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

// Only spaces and tabs are trimmed around directives.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Names are padded to five characters so messages line up, and the array follows the order of
    // spdlog's level enum.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    const auto name = kNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view module_path) const {
  std::size_t best = 0;
  auto level = default_level;
  for (const auto& [prefix, lvl] : modules) {
    // A prefix matches only at a path-segment boundary: "a::b" matches "a::b" and "a::b::c" but
    // not "a::bc".
    const bool matches = module_path.starts_with(prefix) &&
                         (module_path.size() == prefix.size() || module_path.substr(prefix.size()).starts_with("::"));
    // Because the comparison uses >=, a later directive for the same prefix overrides an earlier
    // one.
    if (matches && prefix.size() >= best) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

ParsedLogFilter parse_log_filter(std::string_view text) {
  ParsedLogFilter out;
  // Directives are split at commas and empty ones are skipped; when there are several bare levels,
  // the last one sets the default.
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        out.filter.default_level = *lvl;
      } else if (item.find_first_of(" \t") == std::string_view::npos) {
        // A bare module path turns that module fully on.
        out.filter.modules.emplace_back(std::string(item), spdlog::level::trace);
      } else {
        out.rejected.emplace_back(item);
      }
      continue;
    }
    // White space around "=" is allowed, so "a = debug" is read as module a at debug.
    const auto path = trim(item.substr(0, eq));
    const auto lvl = parse_level(trim(item.substr(eq + 1)));
    if (path.empty() || !lvl) {
      out.rejected.emplace_back(item);
      continue;
    }
    out.filter.modules.emplace_back(std::string(path), *lvl);
  }
  return out;
}

std::unique_ptr<spdlog::formatter> make_log_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('L');
  // Times are in UTC, and %^ and %$ mark the level as the colored range.
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%L%$ %n: %v");
  return f;
}

std::shared_ptr<spdlog::logger> logger(std::string_view module_path) {
  const std::string name(module_path);
  // This first lookup avoids the mutex; the second one under the lock keeps two threads from both
  // registering the same name.
  if (auto existing = spdlog::get(name)) return existing;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, s.sinks);
  l->set_level(s.filter.level_for(name));
  // Every line is flushed as it is written, so nothing waits in a buffer when the process ends.
  l->flush_on(spdlog::level::trace);
  spdlog::register_logger(l);
  return l;
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Each sink gets the facility's formatter before it joins the shared list.
  sink->set_formatter(make_log_formatter());
  state().sinks->add_sink(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { state().sinks->remove_sink(sink); }

void apply_log_filter(const LogFilter& filter) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = filter;
  // This updates existing loggers; loggers created later read the stored filter in logger().
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(filter.level_for(l->name())); });
}

bool logging_installed() noexcept { return state().installed; }

tl::expected<void, std::string> install_logging() {
  try {
    const std::string var(profile::kLogEnv);
    // An unset variable means "info". A set but empty one parses to no directives, so the default
    // level stays at info.
    const auto parsed = parse_log_filter(env_var(var.c_str()).value_or("info"));
    const bool no_color = env_nonempty("NO_COLOR").has_value();
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        no_color ? spdlog::color_mode::never : spdlog::color_mode::automatic);
    add_log_sink(console);
    apply_log_filter(parsed.filter);
    // This is set after the filter is applied; fatal_exit checks it before it logs.
    state().installed = true;
    // Rejected directives are reported only after the filter is in place, so these warnings obey
    // it.
    for (const auto& r : parsed.rejected) {
      logger("kestrune")->warn("Ignoring unreadable {} directive: {}", var, r);
    }
    return {};
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

void install_logging_or_exit(std::string_view program) {
  if (auto r = install_logging(); !r) {
    std::fprintf(stderr, "%.*s: cannot install the logging facility: %s\n", static_cast<int>(program.size()),
                 program.data(), r.error().c_str());
    std::exit(1);
  }
}

}  // namespace kestrune::base
