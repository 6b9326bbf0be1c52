#pragma once

#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "relay/config.h"
#include "relay/forwarder_core.h"
#include "relay/relay_error.h"

namespace kestrune::relay {

// The forwarder's tasks around ForwarderCore: the client socket's receive loop, one task per
// session outbound socket, and the idle sweep. They share only the session table.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  // Binds the client socket and starts the receive loop and the sweep on `io`. Session sockets
  // and their tasks are spread over `session_contexts` in turn (`io` alone when empty).
  static tl::expected<std::shared_ptr<Forwarder>, RelayError> start(asio::io_context& io, const RelayConfig& config,
                                                                      std::vector<asio::io_context*> session_contexts = {});
  // The same around a given core (tests give one that fails on purpose).
  static tl::expected<std::shared_ptr<Forwarder>, RelayError> start(asio::io_context& io, const RelayConfig& config,
                                                                      std::unique_ptr<ForwarderCore> core,
                                                                      std::vector<asio::io_context*> session_contexts = {});

  Forwarder(asio::io_context& io, const RelayConfig& config, std::unique_ptr<ForwarderCore> core = nullptr,
            std::vector<asio::io_context*> session_contexts = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The address the client socket is bound to (the actual port when the configuration asked for 0).
  base::SocketAddress local_address() const;
  ForwarderCore& core() noexcept { return *core_; }

 private:
  struct ReceiveState;
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> sweep_loop();
  // Creates and attaches the outbound socket of a session; the session's link afterwards.
  std::shared_ptr<OutboundLink> make_outbound(std::uint32_t session_id);
  void on_send_failure(const Send& s, std::error_code ec) const;

  asio::io_context& io_;
  std::vector<asio::io_context*> session_contexts_;
  std::size_t next_context_ = 0;  // touched by the receive loop only
  RelayConfig config_;
  std::unique_ptr<ForwarderCore> core_;
  mutable base::LogLimiter outbound_failure_log_{"outbound socket failures"};
  asio::ip::udp::socket socket_;
  asio::steady_timer sweep_timer_;
  bool v6_socket_ = false;
};

// Sets SO_RCVBUF/SO_SNDBUF to `bytes`, past the system's ordinary ceiling where the process may.
void set_socket_buffers(int fd, int bytes) noexcept;

}  // namespace kestrune::relay
