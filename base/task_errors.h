#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/logger.h>

namespace kestrune::base {

// Completion handler for a long-lived co_spawn: an exception that escapes the task is logged
// at ERROR as "<what>: <exception text>" instead of being swallowed or ending the process.
inline auto log_escaped_exception(std::shared_ptr<spdlog::logger> log, std::string what) {
  return [log = std::move(log), what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log->error("{}: {}", what, ex.what());
    } catch (...) {
      log->error("{}", what);
    }
  };
}

}  // namespace kestrune::base
