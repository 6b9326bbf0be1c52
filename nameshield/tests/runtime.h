/*
 * Test support for the nameshield tests. Runtime runs an asio io_context on a few threads, kept
 * alive by a work guard until the object is destroyed, and run() blocks the caller on a
 * coroutine's result through a future. TestClock is a steady time point that moves only when
 * advance() is called. LogCapture adds an spdlog sink to the program's logging for as long as it
 * exists, and lets tests search the captured lines or poll them.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace kestrune::nameshield::testing {

// A multi-threaded context like the programs', running until the object goes away.
class Runtime {
 public:
  // io_ is declared before guard_, so it is built first. The guard exists before any thread calls
  // run(), so run() does not return at once for lack of work.
  explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes every run() return without draining queued handlers. The joins must finish before
  // the members go, so that no thread touches io_ once it is destroyed.
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // get() blocks the calling thread until the coroutine finishes and rethrows any exception it
    // ended with.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A steady clock that tests move forward by hand.
class TestClock {
 public:
  // The offset is atomic, so advance() on one thread and now() on another do not race. For
  // example, advance(5ms) adds 5000000 to the offset.
  std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// Collects "LEVEL module: message" for every log line while it exists.
class LogCapture {
 public:
  // The sink is held by shared_ptr and removed in the destructor, so lines stop arriving once the
  // capture is gone.
  LogCapture() : sink_(std::make_shared<Sink>()) { base::add_log_sink(sink_); }
  ~LogCapture() { base::remove_log_sink(sink_); }
  std::vector<std::string> lines() const { return sink_->lines(); }
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Polls every 5 ms. With a zero or negative timeout the loop never runs, so it returns false
  // without looking at the lines.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!matching(needle).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // Copies the lines under base_sink's mutex, the same one spdlog holds while calling sink_it_,
    // so readers on the test thread do not race the logging threads.
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // Produces lines such as "error kestrune_nameshield::server: ..." from the level name,
      // logger name and raw payload, with no pattern applied.
      lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                       std::string(msg.logger_name.begin(), msg.logger_name.end()) + ": " +
                       std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace kestrune::nameshield::testing
