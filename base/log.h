#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <tl/expected.hpp>

namespace kestrune::base {

// Level filter in the form "info,kestrune_relay::forwarder=debug": an optional bare default
// level and module-path overrides; the longest matching module prefix wins.
struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

  spdlog::level::level_enum level_for(std::string_view module_path) const;
};

struct ParsedLogFilter {
  LogFilter filter;
  std::vector<std::string> rejected;  // directives that could not be read, reported at start
};
ParsedLogFilter parse_log_filter(std::string_view text);

// Reads the filter variable and NO_COLOR and routes every logger to standard error.
// Returns a description of the failure when the facility cannot be set up.
tl::expected<void, std::string> install_logging();
// For programs: installs logging or ends the process with a message saying why.
void install_logging_or_exit(std::string_view program);
bool logging_installed() noexcept;

// The logger of a module path such as "kestrune_relay::forwarder"; cheap after the first call.
std::shared_ptr<spdlog::logger> logger(std::string_view module_path);

// Every logger writes to this sink list; tests add a capturing sink to it.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Re-applies a filter to all existing and future loggers (tests, and install_logging).
void apply_log_filter(const LogFilter& filter);

// Formats lines the way the facility does: "<UTC time> <LEVEL> <module>: <message>".
std::unique_ptr<spdlog::formatter> make_log_formatter();

}  // namespace kestrune::base
