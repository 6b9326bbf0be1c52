#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace kestrune::testing {

// Collects every log line written while it lives, formatted as on standard error, and sets the
// level filter for that time. Safe to read while other threads log.
class LogCapture {
 public:
  explicit LogCapture(const char* filter = "info") : sink_(std::make_shared<Sink>()) {
    base::add_log_sink(sink_);
    base::apply_log_filter(base::parse_log_filter(filter).filter);
  }
  ~LogCapture() {
    base::remove_log_sink(sink_);
    base::apply_log_filter(base::LogFilter{});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return sink_->text(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace kestrune::testing
