/*
 * Runs the daemon's control socket and its lifetime. run_daemon binds the Unix socket, installs
 * the shutdown signals, spawns shutdown_task and accept_loop, and runs one io_context on several
 * threads. accept_loop checks each peer's credentials, takes a per-uid slot from a shared
 * ConnectionCounts and spawns serve_connection, which frames newline-ended requests, hands each to
 * answer_line and writes the reply back. A slot's destructor gives its count back when the
 * connection's coroutine ends. InstanceLock holds an exclusive flock on a file for as long as its
 * descriptor stays open.
 */
#include "daemon/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/cloexec.h"
#include "base/log.h"
#include "base/log_limiter.h"
#include "base/task_errors.h"
#include "client/env_text.h"
#include "control/socket_path.h"
#include "daemon/control.h"
#include "daemon/dns_redirect.h"
#include "daemon/game_watch.h"
#include "daemon/recovery.h"
#include "daemon/tunnel_control.h"

namespace kestrune::daemon {
namespace {

using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
// Awaited operations give back an error code (and result) instead of throwing, so each failure is
// handled where it happens.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// One read's chunk; a request line longer than this builds up in `pending` over several reads.
constexpr std::size_t kReadBufferBytes = 8192;

class ConnectionSlot;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_daemon::ipc");
  return l;
}

base::LogLimiter& too_long_lines() {
  static base::LogLimiter limiter("IPC request line too long");
  return limiter;
}

base::LogLimiter& too_many_connections() {
  static base::LogLimiter limiter("IPC connections over the per-user limit");
  return limiter;
}

// The connections each uid holds now. A slot is given back when its connection's task ends.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
 public:
  // Returns null when `uid` already holds `limit` slots; otherwise counts one more and returns the
  // slot that gives it back.
  std::shared_ptr<ConnectionSlot> take(uid_t uid, std::size_t limit);
  // Drops the entry at zero so the map keeps only uids with open connections; a uid that is not
  // there is ignored.
  void release(uid_t uid) {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(uid); it != held_.end() && --it->second == 0) held_.erase(it);
  }

 private:
  // Taken by the accept loop and by slot destructors, which may run on any of the runtime's
  // threads.
  std::mutex mutex_;
  std::unordered_map<uid_t, std::size_t> held_;
};

// Copies are deleted so that each slot gives its count back exactly once; it holds the counts by
// shared_ptr, so they outlive the accept loop's own handle.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionCounts> counts, uid_t uid) : counts_(std::move(counts)), uid_(uid) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { counts_->release(uid_); }

 private:
  std::shared_ptr<ConnectionCounts> counts_;
  uid_t uid_;
};

// shared_from_this needs the counts to be owned by a shared_ptr, as accept_loop makes them. With
// limit 32, the 33rd connection finds n == 32 and gets null.
std::shared_ptr<ConnectionSlot> ConnectionCounts::take(uid_t uid, std::size_t limit) {
  {
    std::lock_guard lock(mutex_);
    auto& n = held_[uid];
    if (n >= limit) return nullptr;
    ++n;
  }
  return std::make_shared<ConnectionSlot>(shared_from_this(), uid);
}

const std::shared_ptr<spdlog::logger>& main_log() {
  static const auto l = base::logger("kestrune_daemon");
  return l;
}

// Shutting down the send side first lets the peer read an end of stream after the last reply;
// errors are ignored because the peer may already be gone.
void close_stream(stream_protocol::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Waits for the first of the signals; after clear() this set no longer catches them. DNS is
// restored before optimization is turned off, and the failed undo steps are retried last. _Exit
// skips destructors and atexit handlers, so buffered output is flushed first.
asio::awaitable<void> shutdown_task(std::shared_ptr<DaemonState> state, std::shared_ptr<asio::signal_set> signals,
                                    std::filesystem::path path) {
  co_await signals->async_wait(use_tuple);
  signals->clear();
  main_log()->info("Shutting down Kestrune Daemon...");
  co_await disable_dns(state);
  co_await disable_optimization(state);
  co_await retry_failed_undo(state);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // Connection tasks and commands in progress are not waited for: the process ends here.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::filesystem::path socket_path(bool is_root, const std::optional<std::string>& xdg_runtime_dir) {
  if (is_root) return "/run/kestrune.sock";
  return control::user_socket_path(xdg_runtime_dir);
}

// SO_PEERCRED gives the peer's pid, uid and gid as the kernel recorded them; nullopt when the call
// fails or returns a different size.
std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerCredentials{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
}

// Root and the daemon's own uid are always let in; any other uid only when `<run_user>/<uid>` is a
// directory. The error-code overload turns a failed check into false.
bool peer_authorized(const std::optional<PeerCredentials>& peer, uid_t own_euid, const std::filesystem::path& run_user) {
  if (!peer) return false;
  if (peer->uid == 0 || peer->uid == own_euid) return true;
  std::error_code ec;
  return std::filesystem::is_directory(run_user / std::to_string(peer->uid), ec);
}

asio::awaitable<void> serve_connection(std::shared_ptr<DaemonState> state, stream_protocol::socket socket,
                                       bool authorized, Requester requester, ControlLimits limits) {
  // A refused peer gets one reply whose write result is ignored, then the socket is closed.
  if (!authorized) {
    log()->warn("IPC connection refused: peer is not an authorized local user");
    const std::string line = control::encode_response(flag_reply(*state, "error", "Permission denied")) + "\n";
    co_await asio::async_write(socket, asio::buffer(line), use_tuple);
    close_stream(socket);
    co_return;
  }

  std::array<char, kReadBufferBytes> buffer{};
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` already known to hold no newline
  bool at_eof = false;
  // Restarted only after an answered line, so a peer that trickles bytes without a newline is
  // still closed once the idle limit runs out.
  asio::steady_timer idle(socket.get_executor());
  idle.expires_after(limits.idle);
  for (;;) {
    std::string line;
    // Starts past the bytes already searched: after 8000 bytes with no newline and 100 more, the
    // search begins at 8000.
    const auto newline = pending.find('\n', scanned);
    // A line of exactly kMaxRequestLineBytes bytes (newline at that index) is accepted; with no
    // newline yet, one byte more than the limit ends the connection.
    if ((newline == std::string::npos && pending.size() > control::kMaxRequestLineBytes) ||
        (newline != std::string::npos && newline > control::kMaxRequestLineBytes)) {
      // Whatever follows cannot be framed any more: answer once, then close.
      too_long_lines().warn(*log(), "IPC request line longer than {} bytes; connection closed", control::kMaxRequestLineBytes);
      const std::string reply = control::encode_response(flag_reply(
          *state, "error", fmt::format("Invalid command: request line longer than {} bytes", control::kMaxRequestLineBytes)));
      co_await asio::async_write(socket, asio::buffer(reply + "\n"), use_tuple);
      break;
    }
    // The newline is dropped, and `scanned` goes back to 0 because the bytes left have not been
    // searched.
    if (newline != std::string::npos) {
      line.assign(pending, 0, newline);
      pending.erase(0, newline + 1);
      scanned = 0;
    } else if (at_eof) {
      if (pending.empty()) break;
      line = std::move(pending);
      pending.clear();
    } else {
      scanned = pending.size();
      // The read races the idle timer; the operator cancels whichever loses, and index 1 means the
      // timer fired first.
      auto read = co_await (socket.async_read_some(asio::buffer(buffer), use_tuple) || idle.async_wait(use_tuple));
      if (read.index() == 1) break;  // no complete line for the whole idle limit
      auto [ec, n] = std::get<0>(read);
      // End of stream is noted and its byte count still appended, so what is left in `pending` is
      // served before the loop ends.
      if (ec == asio::error::eof) {
        at_eof = true;
      } else if (ec) {
        break;
      }
      pending.append(buffer.data(), n);
      continue;
    }
    // Accepts CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not valid UTF-8 closes the connection without a reply.
    if (!client::is_valid_utf8(line)) break;
    const std::string reply = co_await answer_line(state, line, requester);
    co_await asio::async_write(socket, asio::buffer(reply), use_tuple);  // a failed write shows at the next read
    idle.expires_after(limits.idle);
  }
  close_stream(socket);
  // Connection id 0 is never handed out by accept_loop, so it marks a requester with no game watch
  // to forget.
  if (requester.connection != 0 && state->game_watch) state->game_watch->forget(requester.connection);
}

tl::expected<stream_protocol::acceptor, std::string> bind_control_socket(const asio::any_io_executor& ex,
                                                                         const std::filesystem::path& path) {
  std::error_code ignored;
  // In a shared directory such as /tmp another user can be there first, to block the daemon or
  // to pose as it; only a file of this user (or anything, for root) is a stale socket.
  struct stat existing {};
  // lstat does not follow a symlink, so a link owned by another user counts as theirs. Root skips
  // the check, and a missing file passes it.
  if (::lstat(path.c_str(), &existing) == 0 && existing.st_uid != ::geteuid() && ::geteuid() != 0) {
    return tl::unexpected(fmt::format("cannot listen on {}: it exists and belongs to uid {}, not to this user",
                                      path.string(), existing.st_uid));
  }
  // Errors are ignored here; a path that still cannot be used shows up as the bind error.
  std::filesystem::remove(path, ignored);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);

  stream_protocol::acceptor acceptor(ex);
  asio::error_code ec;
  stream_protocol::endpoint endpoint;
  // The endpoint constructor throws for a path too long for a Unix socket address.
  try {
    endpoint = stream_protocol::endpoint(path.string());
  } catch (const std::exception& e) {
    return tl::unexpected(fmt::format("cannot listen on {}: {}", path.string(), e.what()));
  }
  // Bind runs only if the open succeeded and listen only if the bind did, so `ec` holds the first
  // failure.
  if (ec = base::open_cloexec(acceptor, endpoint.protocol()); !ec) {
    if (acceptor.bind(endpoint, ec); !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return tl::unexpected(fmt::format("cannot listen on {}: {}", path.string(), ec.message()));
  ::chmod(path.c_str(), 0666);
  return acceptor;
}

asio::awaitable<void> accept_loop(std::shared_ptr<DaemonState> state, stream_protocol::acceptor acceptor,
                                  ControlLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  const uid_t own = ::geteuid();
  const auto counts = std::make_shared<ConnectionCounts>();
  std::uint64_t next_connection = 0;
  // Kept when already set, so a runtime executor given before the loop starts stays.
  if (!state->runtime) state->runtime = ex;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      log()->warn("IPC accept error: {}", ec.message());
      // Errors such as running out of descriptors persist for a while; without a pause the
      // loop would spin and fill the log.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Keeps the connection out of commands the daemon starts.
    base::set_cloexec(socket.native_handle());
    const auto peer = peer_credentials(socket.native_handle());
    // Refused peers are served without a slot, so they count against no uid's limit.
    const bool authorized = peer_authorized(peer, own);
    if (!authorized) {
      asio::co_spawn(ex, serve_connection(state, std::move(socket), false),
                     base::log_escaped_exception(log(), "IPC connection"));
      continue;
    }
    auto slot = counts->take(peer->uid, limits.connections_per_uid);
    if (!slot) {
      too_many_connections().warn(*log(), "IPC connection refused: uid {} already holds {} connections", peer->uid,
                                  limits.connections_per_uid);
      const std::string line = control::encode_response(flag_reply(
          *state, "error", fmt::format("Too many connections from this user (at most {})", limits.connections_per_uid)));
      asio::error_code ignored;
      // Non-blocking and best effort: a refused peer gets no more of the daemon's time.
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(line + "\n"), ignored);
      close_stream(socket);
      continue;
    }
    // The lambda captures nothing and takes the slot as a parameter, so the slot lives in the
    // coroutine frame until serve_connection returns, then gives its count back.
    auto serve = [](std::shared_ptr<DaemonState> s, stream_protocol::socket sock, Requester who, ControlLimits l,
                    std::shared_ptr<ConnectionSlot> held) -> asio::awaitable<void> {
      co_await serve_connection(std::move(s), std::move(sock), true, who, l);
      (void)held;  // released when the connection ends
    };
    // Ids start at 1 and only this loop increments the counter.
    const Requester who{.uid = peer->uid, .pid = peer->pid, .connection = ++next_connection};
    asio::co_spawn(ex, serve(state, std::move(socket), who, limits, slot),
                   base::log_escaped_exception(log(), "IPC connection"));
  }
}

std::filesystem::path instance_lock_path(bool is_root, const std::filesystem::path& socket) {
  if (is_root) return "/run/kestrune/daemon.lock";
  return socket.parent_path() / "kestrune.lock";
}

// The directory gets mode 0700 only when this call creates it. O_NOFOLLOW refuses a symlink, the
// owner check refuses another user's file, and a non-blocking flock that would block means another
// daemon holds it. The lock lasts as long as the descriptor stays open.
tl::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& path) {
  std::error_code ignored;
  // The runtime directory holds the state file too: private to the daemon's user.
  if (std::filesystem::create_directories(path.parent_path(), ignored)) ::chmod(path.parent_path().c_str(), 0700);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tl::unexpected(fmt::format("cannot open the instance lock {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return tl::unexpected(fmt::format("the instance lock {} belongs to another user", path.string()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return tl::unexpected(fmt::format("another kestrune-daemon is already running (it holds {})", path.string()));
    }
    return tl::unexpected(fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
  }
  return InstanceLock(fd);
}

// A moved-from lock holds -1 and closes nothing.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Only raises the soft limit to the hard one; nothing happens when getrlimit fails or they are
// already equal, and a failed setrlimit is ignored.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The socket is bound before the signal handlers are installed, so a bind error returns without
// them. The calling thread also runs the context: with 8 hardware threads it starts 7 workers;
// with 1 it still starts one.
tl::expected<void, std::string> run_daemon(std::shared_ptr<DaemonState> state, const std::filesystem::path& path) {
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  auto acceptor = bind_control_socket(io->get_executor(), path);
  if (!acceptor) return tl::unexpected(acceptor.error());
  main_log()->info("IPC Socket listening on {}", path.string());

  auto signals = std::make_shared<asio::signal_set>(*io);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    asio::error_code ec;
    signals->add(sig, ec);
    if (ec) return tl::unexpected(fmt::format("cannot install the handler for signal {}: {}", sig, ec.message()));
  }
  asio::co_spawn(*io, shutdown_task(state, signals, path), base::log_escaped_exception(main_log(), "shutdown task"));
  asio::co_spawn(*io, accept_loop(state, std::move(*acceptor)), base::log_escaped_exception(main_log(), "accept loop"));

  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
  io->run();
  for (auto& t : workers) t.join();
  return {};
}

}  // namespace kestrune::daemon
