#include "client/multipath_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <sodium.h>

namespace kestrune::client {
namespace {

// The socket is made by hand so it is close-on-exec from the start: the daemon spawns
// system commands while the tunnel runs.
tl::expected<std::unique_ptr<asio::ip::udp::socket>, std::error_code> open_route_socket(const asio::any_io_executor& ex) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
  const int size = MultipathClient::kSocketBufferBytes;
  // The kernel may cap or refuse the size; the tunnel still works with smaller buffers.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::close(fd);
    return tl::unexpected(ec);
  }
  auto socket = std::make_unique<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  socket->assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(ec);
  }
  return socket;
}

}  // namespace

MultipathClient::MultipathClient(const SocketAddress& route_a, const SocketAddress& route_b, std::uint32_t session_id,
                                 const proto::Key& initial_key, ClientOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : system_clock()),
      route_addresses_{route_a, route_b},
      session_id_(session_id),
      session_key_(initial_key) {}

MultipathClient::~MultipathClient() { sodium_memzero(session_key_.data(), session_key_.size()); }

tl::expected<std::shared_ptr<MultipathClient>, ClientError> MultipathClient::create(
    const asio::any_io_executor& ex, const SocketAddress& route_a, const SocketAddress& route_b,
    std::uint32_t session_id, const proto::Key& initial_key, ClientOptions options) {
  std::shared_ptr<MultipathClient> client(
      new MultipathClient(route_a, route_b, session_id, initial_key, std::move(options)));
  for (auto& socket : client->sockets_) {
    auto opened = open_route_socket(ex);
    if (!opened) return tl::unexpected(ClientError::from_io(opened.error()));
    socket = std::move(*opened);
  }
  client->redundancy_mode_ = client->options_.redundancy ? *client->options_.redundancy : redundancy_mode_from_env();
  const auto now = client->clock_->wall_us();
  client->last_receive_us_ = now;
  client->last_traffic_us_ = now;
  client->last_egress_check_us_ = now;
  return client;
}

std::uint64_t MultipathClient::relay_timestamp_us() const noexcept {
  const auto local = static_cast<std::int64_t>(clock_->wall_us());
  const auto corrected = local + clock_offset_us_.load();
  return corrected < 0 ? 0 : static_cast<std::uint64_t>(corrected);
}

proto::Key MultipathClient::session_key() const {
  std::shared_lock lock(key_mutex_);
  return session_key_;
}

void MultipathClient::install_session_key(const proto::Key& key) {
  std::unique_lock lock(key_mutex_);
  session_key_ = key;
}

void MultipathClient::publish_policy(RouteId primary, bool duplicating, bool fec) noexcept {
  published_primary_.store(primary);
  duplicating_.store(duplicating);
  fec_.store(fec);
}

void MultipathClient::set_handshake_inbox(std::optional<InboundSender> inbox) {
  std::lock_guard lock(inbox_mutex_);
  handshake_inbox_ = std::move(inbox);
}

bool MultipathClient::deliver_to_handshake_inbox(RouteId route, std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(inbox_mutex_);
  return handshake_inbox_ && handshake_inbox_->push(route, datagram);
}

RouteId MultipathClient::install_handshake(RouteId egress, const proto::Key& key) {
  // Measurements and policy describe the old session; both start over from the new egress.
  publish_policy(egress, redundancy_mode_ != RedundancyMode::Off, false);
  const auto now = clock_->wall_us();
  last_receive_us_.store(now);
  last_egress_check_us_.store(now);
  const auto previous = egress_.exchange(egress);
  install_session_key(key);
  return previous;
}

}  // namespace kestrune::client
