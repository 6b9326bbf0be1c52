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

// The forwarder's tasks around ForwarderCore: one client socket and its receive loop per worker,
// one task per session outbound socket, and the idle sweep. They share only the session table.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  // Binds one client socket per context of `session_contexts` (`io` alone when empty), all in
  // one SO_REUSEPORT group on the configured address, so that the kernel spreads clients over
  // the workers; starts their receive loops, and the sweep on `io`. A session's outbound
  // socket and task live on the worker whose client socket received its first game packet.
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

  // The address the client sockets are bound to (the actual port when the configuration asked for 0).
  base::SocketAddress local_address() const;
  ForwarderCore& core() noexcept { return *core_; }

 private:
  struct ReceiveState;
  // A worker's client socket. Every socket of the group is bound to the same address and port,
  // so a reply leaves with the source the client sent to whichever of them sends it; replies
  // use the socket of the worker they are sent from.
  struct Listener {
    explicit Listener(asio::io_context& c) : context(&c), socket(c) {}
    asio::io_context* context;
    asio::ip::udp::socket socket;
  };
  asio::awaitable<void> receive_loop(Listener& listener);
  asio::awaitable<void> sweep_loop();
  // Creates and attaches the outbound socket of a session on `listener`'s worker; the
  // session's link afterwards.
  std::shared_ptr<OutboundLink> make_outbound(std::uint32_t session_id, Listener& listener);
  void on_send_failure(const Send& s, std::error_code ec) const;

  RelayConfig config_;
  std::unique_ptr<ForwarderCore> core_;
  mutable base::LogLimiter outbound_failure_log_{"outbound socket failures"};
  std::vector<std::unique_ptr<Listener>> listeners_;
  asio::steady_timer sweep_timer_;
  bool v6_socket_ = false;
};

// Sets SO_RCVBUF/SO_SNDBUF to `bytes`, past the system's ordinary ceiling where the process may.
void set_socket_buffers(int fd, int bytes) noexcept;

}  // namespace kestrune::relay
