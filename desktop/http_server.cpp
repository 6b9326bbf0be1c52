#include "desktop/http_server.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/cloexec.h"
#include "desktop/tcp_owner.h"

namespace kestrune::desktop {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// What a connection shares with the table of waiting connections. Both members are touched
// only on the connection's strand.
struct Wait {
  explicit Wait(const asio::any_io_executor& strand) : deadline(strand) {}
  asio::steady_timer deadline;  // bounds the wait for the request, then the write of the answer
  bool for_request = true;
};

// Connections that have not yet sent their whole request, oldest first.
class WaitingConnections {
 public:
  explicit WaitingConnections(std::size_t limit) : limit_(limit) {}

  // Registers a connection; when that makes too many, the oldest one is told to give up.
  std::uint64_t add(const std::shared_ptr<Wait>& wait) {
    std::shared_ptr<Wait> evicted;
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      waiting_.emplace(id, wait);
      if (waiting_.size() > limit_) {
        evicted = waiting_.begin()->second.lock();
        waiting_.erase(waiting_.begin());
      }
    }
    // Its request may have come meanwhile: only a connection still waiting for it gives up.
    if (evicted) {
      asio::post(evicted->deadline.get_executor(), [evicted] {
        if (evicted->for_request) evicted->deadline.expires_at(asio::steady_timer::time_point::min());
      });
    }
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Wait>> waiting_;
};

struct Connection {
  asio::ip::tcp::socket socket;
  std::shared_ptr<Wait> wait;
};

// Reads until the head is complete and then the body its Content-Length announces (within the
// head bound). The text read, or none when the deadline passed first; `too_large` when the head
// outgrew the bound.
asio::awaitable<std::optional<std::string>> read_request(Connection& c, const HttpServerOptions& options,
                                                         bool& too_large) {
  using namespace asio::experimental::awaitable_operators;
  std::string received;
  std::array<char, 4096> chunk;
  std::optional<std::size_t> wanted;  // head plus body, once the head is known
  for (;;) {
    auto outcome = co_await (c.socket.async_read_some(asio::buffer(chunk), kNoThrow) ||
                             c.wait->deadline.async_wait(kNoThrow));
    if (outcome.index() == 1) co_return std::nullopt;
    const auto [error, n] = std::get<0>(outcome);
    received.append(chunk.data(), n);
    if (!wanted) {
      if (const auto head = head_length(received)) {
        if (*head > options.max_head_bytes) {
          too_large = true;
          co_return received;
        }
        const std::size_t body = content_length(std::string_view(received).substr(0, *head)).value_or(0);
        wanted = *head + std::min(body, options.max_head_bytes - *head);
      } else if (received.size() > options.max_head_bytes) {
        too_large = true;
        co_return received;
      }
    }
    if (wanted && received.size() >= *wanted) co_return received;
    // A client that stops sending has said all it will: the request is what arrived.
    if (error) co_return received;
  }
}

// Closing with unread bytes would reset the connection and could take the answer with it, so
// what the client still sends is read and dropped first, up to the deadline.
asio::awaitable<void> drain(Connection& c) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, 4096> chunk;
  for (std::size_t dropped = 0; dropped < 1024 * 1024;) {
    auto outcome = co_await (c.socket.async_read_some(asio::buffer(chunk), kNoThrow) ||
                             c.wait->deadline.async_wait(kNoThrow));
    if (outcome.index() == 1) co_return;
    const auto [error, n] = std::get<0>(outcome);
    if (error) co_return;
    dropped += n;
  }
}

bool peer_allowed(const asio::ip::tcp::socket& socket, const PeerFilter& filter) {
  std::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return false;
  const auto local = socket.local_endpoint(error);
  if (error) return false;
  const auto owner = tcp_peer_uid(filter.proc_root, peer, local);
  return owner && (*owner == filter.own_uid || *owner == 0);
}

asio::awaitable<void> handle_connection(Connection c, Responder respond,
                                        std::shared_ptr<const HttpServerOptions> shared_options,
                                        std::shared_ptr<WaitingConnections> waiting) {
  using namespace asio::experimental::awaitable_operators;
  const HttpServerOptions& options = *shared_options;
  c.wait->deadline.expires_after(options.timeout);
  const std::uint64_t id = waiting->add(c.wait);
  bool too_large = false;
  const auto request = co_await read_request(c, options, too_large);
  c.wait->for_request = false;
  waiting->remove(id);
  std::error_code ignored;
  if (!request || request->empty()) {
    c.socket.close(ignored);
    co_return;
  }

  std::string reply;
  if (too_large) {
    reply = kHeadTooLargeResponse;
  } else if (options.peers && !peer_allowed(c.socket, *options.peers)) {
    // Looked up only for a whole request, so idle connections cost no scan of the table; the
    // peer that has just sent it still holds its socket.
    reply = kForbiddenResponse;
  } else {
    reply = co_await respond(request_text(std::span<const char>(request->data(), request->size())));
  }
  c.wait->deadline.expires_after(options.timeout);
  auto written = co_await (asio::async_write(c.socket, asio::buffer(reply), kNoThrow) ||
                           c.wait->deadline.async_wait(kNoThrow));
  if (written.index() == 0 && !std::get<0>(std::get<0>(written))) {
    c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    if (too_large) co_await drain(c);
  }
  c.socket.close(ignored);
}


}  // namespace

asio::awaitable<void> serve_http(asio::ip::tcp::acceptor acceptor, std::shared_ptr<std::atomic<bool>> running,
                                 Responder respond, HttpServerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const auto shared_options = std::make_shared<const HttpServerOptions>(std::move(options));
  auto waiting = std::make_shared<WaitingConnections>(shared_options->max_waiting);
  while (running->load(std::memory_order_relaxed)) {
    // Each connection has a strand of its own, so the eviction of a waiting connection can
    // reach its timer from any thread.
    asio::ip::tcp::socket socket(asio::make_strand(executor));
    auto [error] = co_await acceptor.async_accept(socket, kNoThrow);
    if (!running->load(std::memory_order_relaxed)) break;
    if (error) {
      // Out of descriptors and similar: do not spin on the same error.
      if (error != asio::error::operation_aborted && error != asio::error::connection_aborted) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    base::set_cloexec(socket.native_handle());
    auto strand = socket.get_executor();
    Connection connection{std::move(socket), std::make_shared<Wait>(strand)};
    asio::co_spawn(strand, handle_connection(std::move(connection), respond, shared_options, waiting),
                   asio::detached);
  }
}

asio::awaitable<tl::expected<asio::ip::tcp::acceptor, std::error_code>> bind_listener(
    asio::ip::tcp::endpoint endpoint, BindRetry retry) {
  const auto executor = co_await asio::this_coro::executor;
  std::error_code error;
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    asio::ip::tcp::acceptor acceptor(executor);
    error = {};
    error = base::open_cloexec(acceptor, endpoint.protocol());
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) co_return std::move(acceptor);
    if (error != asio::error::address_in_use) co_return tl::unexpected(error);
    asio::steady_timer pause(executor, retry.wait);
    co_await pause.async_wait(kNoThrow);
  }
  co_return tl::unexpected(error);
}

}  // namespace kestrune::desktop
