#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace kestrune::base {

// Bounds one kind of log line that an outside sender can trigger at will: at most `burst`
// lines per `window` get through; the rest are counted, and the count is reported in a line
// of its own just before the next line that gets through. Safe to use from several threads.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultBurst = 10;
  static constexpr std::chrono::seconds kDefaultWindow{10};

  explicit LogLimiter(std::string kind, std::size_t burst = kDefaultBurst,
                      std::chrono::nanoseconds window = kDefaultWindow)
      : kind_(std::move(kind)), burst_(burst), window_(window) {}

  struct Admission {
    bool allowed = false;
    std::uint64_t suppressed_before = 0;  // lines held back since the last one let through
  };
  // Decides one line at `now`.
  Admission admit(Clock::time_point now) {
    std::lock_guard guard(mutex_);
    if (!started_ || now - window_start_ >= window_) {
      started_ = true;
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= burst_) {
      ++suppressed_;
      return {};
    }
    ++in_window_;
    return {true, std::exchange(suppressed_, 0)};
  }

  // Admits one event that may write several lines: `emit` runs only when it is let through,
  // after the count of what was held back.
  template <class Emit>
  void run(spdlog::logger& logger, spdlog::level::level_enum level, Emit&& emit) {
    if (!logger.should_log(level)) return;
    const auto a = admit(Clock::now());
    if (!a.allowed) return;
    if (a.suppressed_before > 0) {
      logger.log(level, "{} similar lines suppressed ({})", a.suppressed_before, kind_);
    }
    emit();
  }

  template <class... Args>
  void log(spdlog::logger& logger, spdlog::level::level_enum level, fmt::format_string<Args...> format,
           Args&&... args) {
    run(logger, level, [&] { logger.log(level, format, std::forward<Args>(args)...); });
  }
  template <class... Args>
  void warn(spdlog::logger& logger, fmt::format_string<Args...> format, Args&&... args) {
    log(logger, spdlog::level::warn, format, std::forward<Args>(args)...);
  }

  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
  std::size_t burst_;
  std::chrono::nanoseconds window_;
  std::mutex mutex_;
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::uint64_t suppressed_ = 0;
};

}  // namespace kestrune::base
