#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "client/client_error.h"
#include "client/inbound_queue.h"
#include "client/multipath_client.h"
#include "proto/packet.h"

namespace kestrune::client {

// Which relay should become the egress: automatic, or forced to one route. A sticky request
// moves the egress only to a clearly faster relay.
struct HandshakeRequest {
  std::optional<RouteId> forced;
  bool sticky = false;
  // End the attempt at the first answer instead of waiting it out for the other relay; when
  // sticky and the first answer is not the egress's, wait only as long as the egress could
  // still answer in time to keep its place.
  bool first_answer = false;
};

using RoundTrip = std::chrono::nanoseconds;

// The middle sample (the upper middle one for an even count); nothing without samples.
std::optional<RoundTrip> median_round_trip(std::vector<RoundTrip> samples);

// The egress for the relays that answered (`has_key`) and their round trips; nothing when the
// request cannot be met (a forced route that did not answer, or no answer at all).
std::optional<RouteId> choose_egress(const HandshakeRequest& request, RouteId current,
                                     const std::array<bool, 2>& has_key,
                                     const std::array<std::optional<RoundTrip>, 2>& round_trip);

// One handshake with both relays at once: up to the client's attempt count, each sending the
// same HandshakeInit on both routes and waiting for answers from `inbound`. Installs the
// chosen egress and its session key and returns the egress.
asio::awaitable<tl::expected<RouteId, ClientError>> handshake(std::shared_ptr<MultipathClient> client,
                                                              proto::Key relay_public, HandshakeRequest request,
                                                              InboundReceiver& inbound);

// For a running tunnel, whose receive loop feeds the client's handshake inbox: automatic and
// sticky.
asio::awaitable<tl::expected<RouteId, ClientError>> rehandshake(std::shared_ptr<MultipathClient> client,
                                                                proto::Key relay_public);
// When both routes fell silent at once: the first relay to answer becomes the egress, unless the
// old egress answers too and the sticky rule keeps it.
asio::awaitable<tl::expected<RouteId, ClientError>> recover_egress(std::shared_ptr<MultipathClient> client,
                                                                   proto::Key relay_public);
// Forced to the route that is not the egress at the time the switch gets its turn, not sticky.
// Every handshake on one client waits for the one before it to end.
asio::awaitable<tl::expected<RouteId, ClientError>> switch_egress(std::shared_ptr<MultipathClient> client,
                                                                  proto::Key relay_public);

// The first handshake of a tunnel run, before any receive loop exists: two readers, one per
// socket, feed the queue while it runs and are stopped afterwards. Automatic, not sticky.
asio::awaitable<tl::expected<RouteId, ClientError>> initial_handshake(std::shared_ptr<MultipathClient> client,
                                                                      proto::Key relay_public);

}  // namespace kestrune::client
