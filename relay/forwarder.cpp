/*
 * Runs the relay's sockets and tasks around ForwarderCore, which makes every decision while this
 * code only reads and writes datagrams. start binds one client socket per worker context into an
 * SO_REUSEPORT group, spawns a receive loop on each, and spawns the sweep loop on the main
 * context. A receive loop reads up to 32 datagrams per recvmmsg, precomputes their tags in one
 * pass, lets the core decide each one and flushes the resulting sends. The first time a session
 * has something for a game server, make_outbound opens the session's own UDP socket and spawns
 * outbound_task on that worker's strand; that task turns game replies into tagged client packets
 * sent from the worker's client socket. When the core drops a session, the Link destructor flags
 * the channel as closed and shuts the socket down, which ends the task.
 */
#include "relay/forwarder.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/asio_address.h"
#include "base/log.h"
#include "base/task_errors.h"
#include "relay/logs.h"
#include "relay/udp_io.h"

namespace kestrune::relay {
namespace {

using asio::ip::udp;
// Awaits return the error code as a tuple element instead of throwing, so each loop checks ec and
// decides for itself whether to stop or keep going.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes per client receive slot; recvmmsg truncates a longer datagram to the slot, and msg_len
// then reports the truncated length.
constexpr std::size_t kClientDatagramMax = 1590;
// Datagrams per recvmmsg on a client socket, so each receive loop keeps 32 × 1590 = 50,880 bytes
// of receive buffers.
constexpr std::size_t kClientBatch = 32;
// Game replies longer than this are truncated on receipt.
constexpr std::size_t kOutboundDatagramMax = 1500;
// Datagrams per recvmmsg on a session's outbound socket.
constexpr std::size_t kOutboundBatch = 16;
// Batches taken in one go before the loop lets other tasks of its thread run.
constexpr int kBatchesPerWake = 16;
// Receive and send buffer size requested for each client socket (4 MiB).
constexpr int kClientSocketBuffers = 4 * 1024 * 1024;
// Smaller than the client sockets' buffers because each outbound socket carries a single session.
constexpr int kOutboundSocketBuffers = 2 * 1024 * 1024;

// Turns a raw errno into the same text that os_error_text gives for asio error codes.
std::string errno_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

// Completion handler passed to co_spawn, so an exception escaping a task is logged rather than
// silently dropped.
const auto log_escaped = base::log_escaped_exception(base::logger("kestrune_relay::forwarder"),
                                                     "relay task ended by an exception");

// A session's outbound socket, shared by its link (held by the session) and its task.
struct OutboundChannel {
  // socket is built on strand, so strand must stay declared before socket: members are initialised
  // in declaration order.
  explicit OutboundChannel(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  udp::socket socket;
  // Written by the Link destructor with release ordering and read with acquire by outbound_task
  // after every wake, so the task sees the session's removal even when the wait itself completes
  // without error.
  std::atomic<bool> closed{false};
};

class Link final : public OutboundLink {
 public:
  // The descriptor is copied once here, so the destructor can shut it down with the raw system
  // call instead of going through the asio socket, whose operations run on the channel's strand.
  explicit Link(std::shared_ptr<OutboundChannel> ch) : ch_(std::move(ch)), fd_(ch_->socket.native_handle()) {}
  // Runs when the session's last holder of the link lets go, for example when sweep destroys the
  // extracted session node.
  ~Link() override {
    ch_->closed.store(true, std::memory_order_release);
    // Shutting down even an unconnected UDP socket wakes the task waiting on it, which then
    // ends on its own thread; the descriptor is closed when the last holder lets go.
    ::shutdown(fd_, SHUT_RDWR);
  }
  // receive_loop uses this descriptor to queue a session's ToGame sends on its own outbound
  // socket.
  int native_handle() const noexcept override { return fd_; }

 private:
  std::shared_ptr<OutboundChannel> ch_;
  int fd_;
};

// Receive buffers of one outbound read, reused by every outbound task of a thread: a task
// never waits between reading and sending, so the buffers need not survive a suspension.
struct OutboundScratch {
  // The failure handler goes to the SendBatch that carries every return send of this thread.
  explicit OutboundScratch(SendBatch::FailureHandler h) : batch(std::move(h)) {}
  // Nested std::arrays of bytes are contiguous, so prepare_mmsg can address slot i as
  // buffers[0].data() + i × 1500.
  std::array<std::array<std::uint8_t, kOutboundDatagramMax>, kOutboundBatch> buffers{};
  // Sender addresses filled in by recvmmsg, one per slot; from_sockaddr turns them into the source
  // passed to the core.
  std::array<sockaddr_storage, kOutboundBatch> addrs{};
  std::array<iovec, kOutboundBatch> iov{};
  std::array<mmsghdr, kOutboundBatch> msgs{};
  // One result per received datagram, each holding its own data and parity buffers that the queued
  // sends point into.
  std::array<ReturnActions, kOutboundBatch> returns{};
  // Relay-to-relay copies for routes through a peer: up to 4 routes, data and parity.
  std::array<std::array<std::uint8_t, proto::kMaxPeerPacketLen>, kOutboundBatch * kMaxRoutes * 2> wraps{};
  // Sends are queued here and leave on flush, after the whole batch has been decided and tagged.
  SendBatch batch;
};

// Re-arms every slot before a recvmmsg, because the kernel overwrites msg_namelen and msg_len on
// each call. Slot i reads into base + i × stride with a single iovec; with stride 1500, slot 3
// starts at base + 4500.
void prepare_mmsg(std::span<mmsghdr> msgs, std::span<iovec> iov, std::span<sockaddr_storage> addrs,
                  std::uint8_t* base, std::size_t stride) {
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    iov[i].iov_base = base + i * stride;
    iov[i].iov_len = stride;
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_len = 0;
  }
}

// A function-local static, created once and shared by every outbound task on every thread, so the
// log rate is limited per process rather than per task.
base::LogLimiter& outbound_failure_log() {
  static base::LogLimiter limiter("returned datagrams that failed");
  return limiter;
}

// The task holds the forwarder and the channel by shared_ptr, so both outlive it. client_fd is the
// listener socket that all returns leave from, and client_v6 gives its address family to the send
// batch.
asio::awaitable<void> outbound_task(std::shared_ptr<Forwarder> self, std::shared_ptr<OutboundChannel> ch,
                                    std::uint32_t id, int client_fd, bool client_v6) {
  const int fd = ch->socket.native_handle();
  for (;;) {
    auto [ec] = co_await ch->socket.async_wait(udp::socket::wait_read, kTuple);
    // Checked before ec: the shutdown from Link can wake the wait with or without an error, and a
    // removed session must end quietly instead of logging a receive error.
    if (ch->closed.load(std::memory_order_acquire)) co_return;
    if (ec) {
      return_log().error("Error receiving on session {} outbound socket: {}", id, ec.message());
      co_return;
    }
    // One scratch per worker thread, created lazily and shared by all outbound tasks on that
    // thread; the scratch lives until the thread exits.
    thread_local std::unique_ptr<OutboundScratch> scratch;
    if (!scratch) {
      // Logs the same way as on_send_failure, but without capturing a Forwarder, because this
      // scratch outlives any single task.
      scratch = std::make_unique<OutboundScratch>([](const Send& s, std::error_code e) {
        if (s.kind == SendKind::ToClient) forwarder_log().debug("send to client {} failed: {}", s.to, os_error_text(e));
        if (s.kind == SendKind::ToPeer) peer_log().debug("send to peer {} failed: {}", s.to, os_error_text(e));
      });
    }
    auto& sc = *scratch;
    // At most 16 × 16 = 256 datagrams per wake before control goes back to async_wait.
    for (int round = 0; round < kBatchesPerWake; ++round) {
      prepare_mmsg(sc.msgs, sc.iov, sc.addrs, sc.buffers[0].data(), kOutboundDatagramMax);
      // MSG_DONTWAIT: readiness comes from async_wait, so an empty queue gives EAGAIN and ends the
      // round instead of blocking the worker thread.
      const int n = ::recvmmsg(fd, sc.msgs.data(), kOutboundBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // An interrupted call is retried, but the retry still uses up one of the 16 rounds.
        if (errno == EINTR) continue;
        return_log().error("Error receiving on session {} outbound socket: {}", id, errno_text(errno));
        co_return;
      }
      // One timestamp serves the whole batch, as the sequence numbers and replay checks of its
      // packets need no finer resolution.
      const Now now = Now::current();
      // Decided one by one, in order; then tagged together; then sent.
      bool alive = true;
      std::size_t decided = 0;
      // decided counts only the datagrams handled before the session vanished. For example, with n
      // = 5 and the session gone at index 2, decided is 2: only the first two are tagged and sent,
      // and the task ends after the flush.
      for (; decided < static_cast<std::size_t>(n); ++decided) {
        const std::span<const std::uint8_t> datagram(sc.buffers[decided].data(), sc.msgs[decided].msg_len);
        try {
          alive = self->core().on_game_datagram_untagged(id, datagram, from_sockaddr(sc.addrs[decided]), now,
                                                         sc.returns[decided]);
        } catch (const std::exception& e) {
          // Costs this datagram only; the task goes on reading for its session.
          sc.returns[decided].data_packet = {};
          sc.returns[decided].parity_packet = {};
          outbound_failure_log().log(return_log(), spdlog::level::err,
                                     "Failed to return a datagram for session {}: {}", id, e.what());
        }
        if (!alive) break;
      }
      // One batched hash tags the data and parity packets of every decided datagram.
      ForwarderCore::tag_returns(std::span(sc.returns).first(decided));
      // Index of the next free wraps slot. Only peer-routed sends use one, because send_on_route
      // writes the wrapped copy there; direct sends point into the returns' own buffers. At most
      // 16 × 4 × 2 = 128 slots are taken, which is the size of wraps.
      std::size_t wrap = 0;
      for (std::size_t i = 0; i < decided; ++i) {
        auto& r = sc.returns[i];
        if (r.data_packet.empty()) continue;
        for (const auto& route : r.routes.view()) {
          // Data goes before parity on each route, and each route gets both packets.
          for (const auto packet : {r.data_packet, r.parity_packet}) {
            if (packet.empty()) continue;
            if (auto s = self->core().send_on_route(route, packet, sc.wraps[wrap])) {
              if (route.via_peer) ++wrap;
              // Every return leaves from the client socket, whether it goes straight to the client
              // or, wrapped, to the peer relay.
              sc.batch.add(client_fd, client_v6, *s);
            }
          }
        }
      }
      // The flush comes before the co_return below, so replies decided before the session
      // disappeared still go out.
      sc.batch.flush();
      if (!alive) co_return;
      // A short batch means the socket's queue is empty, so the task goes back to waiting.
      if (static_cast<std::size_t>(n) < kOutboundBatch) break;
    }
  }
}

}  // namespace

// The FORCE options need network-admin privilege on Linux; without it they fail and the plain
// options are used, which the kernel caps at its configured maximum. Failures of the plain options
// are not reported.
void set_socket_buffers(int fd, int bytes) noexcept {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

// Per-loop receive state, kept on the heap rather than in the coroutine frame; each of the 32
// slots has its buffer, address, decision, view and precomputed tag.
struct Forwarder::ReceiveState {
  explicit ReceiveState(SendBatch::FailureHandler h) : batch(std::move(h)) {}
  std::array<std::array<std::uint8_t, kClientDatagramMax>, kClientBatch> buffers{};
  std::array<sockaddr_storage, kClientBatch> addrs{};
  std::array<iovec, kClientBatch> iov{};
  std::array<mmsghdr, kClientBatch> msgs{};
  std::array<DatagramActions, kClientBatch> actions{};
  std::array<std::span<const std::uint8_t>, kClientBatch> datagrams{};
  std::array<PrecomputedTag, kClientBatch> tags{};
  SendBatch batch;
};

// With no core given, one is built from the configuration's session table, keys, idle timeout and
// limits. The sweep timer runs on io.
Forwarder::Forwarder(asio::io_context& io, const RelayConfig& config, std::unique_ptr<ForwarderCore> core,
                     std::vector<asio::io_context*> session_contexts)
    : config_(config),
      core_(core ? std::move(core)
                 : std::make_unique<ForwarderCore>(
                       config.session_table,
                       ForwarderKeys{config.static_secret ? *config.static_secret : proto::Key{},
                                     config.unknown_session_key, config.peer},
                       config.idle_timeout, config.limits)),
      sweep_timer_(io) {
  // With no worker contexts given, a single listener runs on io.
  if (session_contexts.empty()) session_contexts.push_back(&io);
  for (auto* c : session_contexts) listeners_.push_back(std::make_unique<Listener>(*c));
}

Forwarder::~Forwarder() = default;

tl::expected<std::shared_ptr<Forwarder>, RelayError> Forwarder::start(asio::io_context& io, const RelayConfig& config,
                                                                      std::vector<asio::io_context*> session_contexts) {
  return start(io, config, nullptr, std::move(session_contexts));
}

tl::expected<std::shared_ptr<Forwarder>, RelayError> Forwarder::start(asio::io_context& io, const RelayConfig& config,
                                                                      std::unique_ptr<ForwarderCore> core,
                                                                      std::vector<asio::io_context*> session_contexts) {
  // Created as a shared_ptr because the loops and make_outbound call shared_from_this.
  auto f = std::make_shared<Forwarder>(io, config, std::move(core), std::move(session_contexts));
  auto endpoint = base::to_endpoint(config.bind);
  for (auto& l : f->listeners_) {
    std::error_code ec;
    l->socket.open(endpoint.protocol(), ec);
    if (!ec) l->socket.set_option(udp::socket::reuse_address(true), ec);
    // SO_REUSEPORT must be set before bind on every member socket, or the second socket cannot
    // bind the same port.
    if (const int on = 1; !ec && ::setsockopt(l->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec = std::error_code(errno, std::system_category());
    }
    if (ec) return tl::unexpected(RelayError::io(ec));
    // Buffers are set before bind, so they already apply to the first datagrams that arrive.
    set_socket_buffers(l->socket.native_handle(), kClientSocketBuffers);
    l->socket.bind(endpoint, ec);
    if (ec) return tl::unexpected(RelayError::io(ec));
    // The rest of the group joins on the port the first one got.
    endpoint.port(l->socket.local_endpoint(ec).port());
  }
  // Every listener shares the bind address's family; the receive loop passes this flag whenever it
  // queues a send on a listener socket.
  f->v6_socket_ = endpoint.protocol() == udp::v6();

  forwarder_log().info("Tideway Relay listening for client tunnels on {}", config.bind);
  if (config.peer) {
    peer_log().info("Peer relay {}: carries client packets for sessions whose egress is the peer", *config.peer);
  }
  // Each receive loop runs on its own listener's context; only the sweep loop runs on io.
  for (auto& l : f->listeners_) asio::co_spawn(*l->context, f->receive_loop(*l), log_escaped);
  asio::co_spawn(io, f->sweep_loop(), log_escaped);
  return f;
}

base::SocketAddress Forwarder::local_address() const {
  std::error_code ec;
  // Every listener has the same address and port, so the first one stands for the whole group.
  return base::from_endpoint(listeners_.front()->socket.local_endpoint(ec));
}

void Forwarder::on_send_failure(const Send& s, std::error_code ec) const {
  if (s.kind == SendKind::ToClient) forwarder_log().debug("send to client {} failed: {}", s.to, os_error_text(ec));
  if (s.kind == SendKind::ToPeer) peer_log().debug("send to peer {} failed: {}", s.to, os_error_text(ec));
}

// The socket is IPv4 only and bound to an ephemeral port on any address; is_public_target admits
// only IPv4 targets, so every ToGame send fits it. When another datagram has already attached a
// link, attach_outbound keeps that one: the new Link is released, its destructor shuts the unused
// socket down, and no task is spawned. Returns nullptr when the socket cannot be created, and the
// receive loop then skips the session's ToGame sends.
std::shared_ptr<OutboundLink> Forwarder::make_outbound(std::uint32_t session_id, Listener& listener) {
  auto ch = std::make_shared<OutboundChannel>(*listener.context);
  std::error_code ec;
  ch->socket.open(udp::v4(), ec);
  if (!ec) ch->socket.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) {
    set_socket_buffers(ch->socket.native_handle(), kOutboundSocketBuffers);
    ch->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  }
  if (ec) {
    outbound_failure_log_.warn(forwarder_log(), "Failed to allocate outbound socket for session {}: {}", session_id,
                               os_error_text(ec));
    return nullptr;
  }
  auto attached = core_->attach_outbound(session_id, std::make_shared<Link>(ch));
  if (attached.installed) {
    asio::co_spawn(ch->strand,
                   outbound_task(shared_from_this(), ch, session_id, listener.socket.native_handle(), v6_socket_),
                   log_escaped);
  }
  return attached.link;
}

asio::awaitable<void> Forwarder::receive_loop(Listener& listener) {
  // Keeps the forwarder alive while the loop runs.
  auto self = shared_from_this();
  auto& socket = listener.socket;
  auto st = std::make_unique<ReceiveState>([this](const Send& s, std::error_code ec) { on_send_failure(s, ec); });
  base::LogLimiter failure_log("datagrams that failed");
  const int fd = socket.native_handle();
  for (;;) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
    // Cancellation or a closed socket ends the loop; any other error is logged and the loop waits
    // again.
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) {
      forwarder_log().error("Error receiving from client tunnel: {}", ec.message());
      continue;
    }
    for (int round = 0; round < kBatchesPerWake; ++round) {
      prepare_mmsg(st->msgs, st->iov, st->addrs, st->buffers[0].data(), kClientDatagramMax);
      const int n = ::recvmmsg(fd, st->msgs.data(), kClientBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          forwarder_log().error("Error receiving from client tunnel: {}", errno_text(errno));
        }
        break;
      }
      // Each datagram is decided completely, in arrival order; only the writes wait for the
      // end of the batch, where they go out in order per socket.
      const Now now = Now::current();
      const std::size_t count = static_cast<std::size_t>(n);
      // Views are built for the whole batch first, so precompute_tags can look up all keys under a
      // single lock and hash all tags together.
      for (std::size_t i = 0; i < count; ++i) st->datagrams[i] = {st->buffers[i].data(), st->msgs[i].msg_len};
      core_->precompute_tags(std::span(st->datagrams).first(count), std::span(st->tags).first(count));
      for (std::size_t i = 0; i < count; ++i) {
        auto& a = st->actions[i];
        // Forwarding first: what the batch produced so far leaves before a key agreement.
        if (st->batch.size() > 0 && ForwarderCore::is_handshake_datagram(st->datagrams[i])) st->batch.flush();
        // One datagram that throws costs that datagram, never the loop: a loop that ended
        // would leave the process up and serving nothing.
        try {
          core_->handle_datagram(st->datagrams[i], from_sockaddr(st->addrs[i]), now, a, &st->tags[i]);
          // The core sets needs_outbound only when the session has no outbound link yet, so the
          // socket is created once; later datagrams find it in the session.
          if (a.needs_outbound) a.outbound = make_outbound(a.session_id, listener);
        } catch (const std::exception& e) {
          a.reset();
          failure_log.log(forwarder_log(), spdlog::level::err, "Failed to handle a datagram from {}: {}",
                          from_sockaddr(st->addrs[i]), e.what());
          continue;
        }
        for (const auto& s : a.view()) {
          // Sends to a client, a carried client or the peer use this worker's client socket;
          // ToGame sends use the session's IPv4 outbound socket and are dropped when none could be
          // made.
          if (s.kind != SendKind::ToGame) {
            st->batch.add(fd, v6_socket_, s);
          } else if (a.outbound) {
            st->batch.add(a.outbound->native_handle(), false, s);
          }
        }
      }
      // The flush has to come before the resets below, because queued sends point into the
      // actions' buffers.
      st->batch.flush();
      // The resets also release each action's reference to its outbound link.
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) st->actions[i].reset();
      if (static_cast<std::size_t>(n) < kClientBatch) break;
    }
  }
}

// Every sweep_interval, expires idle sessions using the monotonic clock, the same clock Now uses
// for activity times; the timer's cancellation or error ends the loop.
asio::awaitable<void> Forwarder::sweep_loop() {
  auto self = shared_from_this();
  for (;;) {
    sweep_timer_.expires_after(config_.sweep_interval);
    auto [ec] = co_await sweep_timer_.async_wait(kTuple);
    if (ec) co_return;
    core_->sweep(std::chrono::steady_clock::now());
  }
}

}  // namespace kestrune::relay
