#include "nameshield/server.h"

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/asio_address.h"
#include "base/bytes.h"
#include "base/cloexec.h"
#include "base/log.h"
#include "base/task_errors.h"

namespace kestrune::nameshield {

// The socket shared by the receive loop and the query tasks. Query tasks send from their own
// threads; the loop closes it when it stops, and a send must never race that close.
struct DnsServer::SharedSocket {
  explicit SharedSocket(asio::ip::udp::socket s) : socket(std::move(s)) {}
  asio::ip::udp::socket socket;
  std::shared_mutex mutex;  // shared by senders, exclusive for closing
  bool closed = false;      // guarded by mutex
};

namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReceiveBuffer = 1500;
constexpr int kSendRetries = 5;
// Datagrams taken straight from the socket after each wake-up before yielding to the scheduler.
constexpr int kReceiveBurst = 64;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_nameshield::server");
  return l;
}

const auto log_escaped = base::log_escaped_exception(log(), "DNS query task failed");

// The socket is in non-blocking mode (the receive loop drains it without waiting); a send that
// finds the socket buffer full waits a moment and tries again.
asio::error_code send_reply(asio::ip::udp::socket& socket, std::span<const std::uint8_t> reply,
                            const asio::ip::udp::endpoint& to) {
  asio::error_code ec;
  socket.send_to(asio::buffer(reply.data(), reply.size()), to, 0, ec);
  return ec;
}

// A send from a query task. Nothing is sent, and nothing is reported, once the loop has stopped.
std::optional<asio::error_code> send_from_task(DnsServer::SharedSocket& shared, std::span<const std::uint8_t> reply,
                                               const asio::ip::udp::endpoint& to) {
  std::shared_lock lock(shared.mutex);
  if (shared.closed) return std::nullopt;
  return send_reply(shared.socket, reply, to);
}

asio::awaitable<void> answer_query(std::shared_ptr<DnsServer::SharedSocket> socket, std::shared_ptr<Resolver> resolver,
                                   std::vector<std::uint8_t> query, asio::ip::udp::endpoint source) {
  auto response = co_await resolver->resolve(std::move(query));
  if (response) {
    auto sent = send_from_task(*socket, *response, source);
    for (int attempt = 0; sent && *sent == asio::error::would_block && attempt < kSendRetries; ++attempt) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(kUseTuple);
      sent = send_from_task(*socket, *response, source);
    }
    if (!sent || !*sent) co_return;  // sent, or the server stopped meanwhile
    response = tl::unexpected(ResolverError::io(sent->message()));
  }
  log()->error("Failed to resolve query from {}: {}", base::from_endpoint(source), response.error());
}

// However the loop ends, the port is released when its frame goes and not when the last query
// task lets go of the socket: the daemon stops and restarts the forwarder on the same port.
class CloseWhenDone {
 public:
  explicit CloseWhenDone(std::shared_ptr<DnsServer::SharedSocket> shared) : shared_(std::move(shared)) {}
  CloseWhenDone(CloseWhenDone&&) noexcept = default;
  CloseWhenDone& operator=(CloseWhenDone&&) = delete;
  ~CloseWhenDone() {
    if (!shared_) return;  // moved into the coroutine frame
    std::unique_lock lock(shared_->mutex);
    shared_->closed = true;
    asio::error_code ignored;
    shared_->socket.close(ignored);
  }

 private:
  std::shared_ptr<DnsServer::SharedSocket> shared_;
};

std::optional<SocketAddress> bound_address(DnsServer::SharedSocket& shared) {
  std::shared_lock lock(shared.mutex);
  if (shared.closed) return std::nullopt;
  asio::error_code ec;
  const auto ep = shared.socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return base::from_endpoint(ep);
}

// The loop keeps its own references, so it does not depend on where the server object lives.
asio::awaitable<void> serve([[maybe_unused]] CloseWhenDone close_when_done, std::shared_ptr<DnsServer::SharedSocket> shared,
                            std::shared_ptr<Resolver> resolver, SocketAddress requested) {
  // A cancellation that arrives between two waits ends the loop like one during a wait (checked
  // at the top of each round), instead of as an exception out of the next wait.
  co_await asio::this_coro::throw_if_cancelled(false);

  log()->info("Tideway Nameshield listening on {}", bound_address(*shared).value_or(requested));
  const auto ex = co_await asio::this_coro::executor;
  auto* const socket = &shared->socket;
  std::array<std::uint8_t, kReceiveBuffer> buf;
  asio::ip::udp::endpoint source;
  std::vector<std::uint8_t> answer;
  asio::error_code mode_ec;
  socket->non_blocking(true, mode_ec);

  // Fresh cache hits and blocked AAAA queries need no task: answering them here keeps a cache
  // hit at one lookup, one copy and one send. Everything else gets its own task.
  const auto handle = [&](std::size_t n) {
    const std::span<const std::uint8_t> datagram(buf.data(), n);
    if (resolver->answer_at_once(datagram, answer) && !send_reply(*socket, answer, source)) return;
    asio::co_spawn(ex, answer_query(shared, resolver, std::vector<std::uint8_t>(datagram.begin(), datagram.end()), source),
                   log_escaped);
  };

  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), source, kUseTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      log()->error("Error receiving DNS packet: {}", ec.message());
      continue;
    }
    handle(n);
    // Under load more datagrams are already waiting: take them without a trip through the
    // scheduler for each.
    for (int i = 0; i < kReceiveBurst; ++i) {
      n = socket->receive_from(asio::buffer(buf), source, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        log()->error("Error receiving DNS packet: {}", ec.message());
        break;
      }
      handle(n);
    }
  }
}

}  // namespace

tl::expected<SocketAddress, std::string> listen_address(const std::optional<std::string>& port) {
  if (!port || !is_valid_utf8(base::as_bytes(*port))) return SocketAddress::v4(0x7F000001, kDefaultPort);
  const std::string text = "127.0.0.1:" + *port;
  auto address = base::parse_socket_address(text);
  if (!address) return tl::unexpected("invalid listen address " + text);
  return *address;
}

tl::expected<DnsServer, asio::error_code> DnsServer::bind(const asio::any_io_executor& ex, const SocketAddress& address,
                                                         std::shared_ptr<Resolver> resolver) {
  const auto endpoint = base::to_endpoint(address);
  asio::ip::udp::socket socket(ex);
  asio::error_code ec;
  ec = base::open_cloexec(socket, endpoint.protocol());
  if (!ec) socket.bind(endpoint, ec);
  if (ec) return tl::unexpected(ec);
  DnsServer server(std::move(socket), std::move(resolver));
  server.requested_ = address;
  return server;
}

DnsServer::DnsServer(asio::ip::udp::socket socket, std::shared_ptr<Resolver> resolver)
    : socket_(std::make_shared<SharedSocket>(std::move(socket))), resolver_(std::move(resolver)) {
  if (auto local = local_address()) requested_ = *local;
}

std::optional<SocketAddress> DnsServer::local_address() const { return bound_address(*socket_); }

asio::awaitable<void> DnsServer::run() {
  // The guard is a parameter of the loop's coroutine, so its frame owns it from this call on: a
  // loop cancelled or dropped before its first step (whose body never runs) releases the port too.
  return serve(CloseWhenDone(socket_), socket_, resolver_, requested_);
}

}  // namespace kestrune::nameshield
