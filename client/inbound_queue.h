#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "client/client_error.h"

namespace kestrune::client {

struct InboundDatagram {
  RouteId route = RouteId::A;
  std::vector<std::uint8_t> bytes;
};

namespace detail {
using InboundChannel = asio::experimental::concurrent_channel<void(asio::error_code, InboundDatagram)>;
}

// The sending half of the handshake's inbound-datagram queue; cheap to copy, usable from any
// thread. Pushing never waits: the queue is unbounded.
class InboundSender {
 public:
  InboundSender() = default;
  explicit InboundSender(std::shared_ptr<detail::InboundChannel> channel) : channel_(std::move(channel)) {}
  // False once the receiver has gone: the pusher should stop.
  bool push(RouteId route, std::span<const std::uint8_t> bytes) const {
    if (!channel_ || !channel_->is_open()) return false;
    return channel_->try_send(asio::error_code{}, InboundDatagram{route, {bytes.begin(), bytes.end()}});
  }
  bool closed() const { return !channel_ || !channel_->is_open(); }
  // Whether both send into the same queue.
  bool same_queue(const InboundSender& other) const noexcept { return channel_ == other.channel_; }

 private:
  std::shared_ptr<detail::InboundChannel> channel_;
};

// The receiving half; closes the queue when it goes away.
class InboundReceiver {
 public:
  explicit InboundReceiver(std::shared_ptr<detail::InboundChannel> channel) : channel_(std::move(channel)) {}
  InboundReceiver(InboundReceiver&&) noexcept = default;
  InboundReceiver& operator=(InboundReceiver&&) noexcept = default;
  ~InboundReceiver() { close(); }

  // Nothing once the queue is closed (or the wait was cancelled).
  asio::awaitable<std::optional<InboundDatagram>> receive() {
    auto [ec, datagram] = co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(datagram);
  }
  std::optional<InboundDatagram> try_receive() {
    std::optional<InboundDatagram> out;
    channel_->try_receive([&](asio::error_code ec, InboundDatagram d) {
      if (!ec) out = std::move(d);
    });
    return out;
  }
  void close() {
    if (channel_) channel_->close();
  }

 private:
  std::shared_ptr<detail::InboundChannel> channel_;
};

inline std::pair<InboundSender, InboundReceiver> make_inbound_queue(const asio::any_io_executor& ex) {
  auto channel = std::make_shared<detail::InboundChannel>(ex, std::numeric_limits<std::size_t>::max());
  return {InboundSender(channel), InboundReceiver(channel)};
}

}  // namespace kestrune::client
