#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrune::base {

// A mutex that a coroutine may hold across co_await: waiting suspends the coroutine instead of
// blocking the worker thread. Waiters are served first come, first served. Not recursive.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }
    bool owns_lock() const noexcept { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
      waiters_.push_back(waiter);
    }
    auto [ec, granted_signal] = co_await waiter->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)granted_signal;
    if (ec) {
      // Cancelled while waiting. If the lock was handed over meanwhile, pass it on.
      bool granted = false;
      {
        std::lock_guard lock(mutex_);
        granted = waiter->granted;
        if (!granted) std::erase(waiters_, waiter);
      }
      if (granted) release();
      throw std::system_error(ec);
    }
    co_return Guard(this);
  }

  // Takes the lock only when it is free at once.
  Guard try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    // (error_code, bool): this asio version cannot instantiate a channel of error_code alone.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
    bool granted = false;
  };

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // Ownership passes straight to the first waiter; the lock never looks free in between.
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
    next->channel.try_send(asio::error_code{}, true);
  }

  std::mutex mutex_;  // guards the two members below, never held across a suspension
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A value reachable only while its async mutex is held.
template <typename T>
class AsyncGuarded {
 public:
  class Locked {
   public:
    Locked(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  AsyncGuarded() = default;
  explicit AsyncGuarded(T initial) : value_(std::move(initial)) {}

  asio::awaitable<Locked> lock() {
    auto guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace kestrune::base
