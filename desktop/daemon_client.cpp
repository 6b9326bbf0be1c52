/*
 * Sends each request as one line of JSON on its own connection to the daemon. It returns either
 * the reply or an error text meant for the page. daemon_requester binds the two socket paths into
 * a callable for the monitor loop. request_json turns typed requests into that JSON.
 * clear_steering uses a requester to send three sync requests one after another.
 */
#include "desktop/daemon_client.h"

#include <asio/local/stream_protocol.hpp>
#include <fmt/format.h>

namespace kestrune::desktop {

asio::awaitable<tl::expected<DaemonReply, std::string>> send_request_line(std::string line,
                                                                          std::filesystem::path socket_path,
                                                                          std::filesystem::path system_path) {
  // This choice only names the socket in error texts; connect_to_daemon gets both paths and
  // chooses for itself.
  const std::filesystem::path path = path_exists(system_path) ? system_path : socket_path;
  auto socket = co_await connect_to_daemon(std::move(socket_path), std::move(system_path));
  if (!socket) co_return tl::unexpected(std::move(socket.error()));
  std::string received;
  auto reply = co_await exchange_line(*socket, std::move(line), received);
  std::error_code ignored;
  // The reply is already in hand, so shutdown and close errors are ignored.
  socket->shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
  socket->close(ignored);
  // Transport errors name the socket, as the page shows them.
  if (!reply && reply.error().starts_with("Daemon socket error: ")) {
    co_return tl::unexpected(
        fmt::format("Daemon socket error ({}): {}", path.string(), reply.error().substr(sizeof "Daemon socket error: " - 1)));
  }
  co_return reply;
}

asio::awaitable<tl::expected<nlohmann::json, std::string>> send_request(nlohmann::json request,
                                                                        std::filesystem::path socket_path,
                                                                        std::filesystem::path system_path) {
  auto reply = co_await send_request_line(request.dump(), std::move(socket_path), std::move(system_path));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // Only the reply's JSON value is passed on; any other part of DaemonReply is dropped.
  co_return std::move(reply->value);
}

nlohmann::json request_json(const control::IpcRequest& request) {
  // Round-trips through the shared encoder, so the JSON matches what the daemon reads.
  return nlohmann::json::parse(control::encode_request(request));
}

DaemonRequester daemon_requester(std::filesystem::path socket_path, std::filesystem::path system_path) {
  // The paths are moved into the lambda once, then copied into send_request on every call.
  return [socket_path = std::move(socket_path), system_path = std::move(system_path)](nlohmann::json request) {
    return send_request(std::move(request), socket_path, system_path);
  };
}

asio::awaitable<void> clear_steering(const DaemonRequester& send) {
  (void)co_await send(request_json({control::IpcRequest::SyncRoutes{}}));
  (void)co_await send(request_json({control::IpcRequest::SyncGamePorts{}}));
  (void)co_await send(request_json({control::IpcRequest::SyncGamePids{}}));
}

}  // namespace kestrune::desktop
