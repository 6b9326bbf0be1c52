#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/socket_address.h"
#include "proto/packet.h"
#include "relay/forwarder_core.h"
#include "relay/session_table.h"

namespace kestrune::relay {

using namespace std::chrono_literals;

// What the forwarder is started with. Start-up fills it from the environment and the key file;
// tests build it directly, with short timings.
struct RelayConfig {
  std::chrono::nanoseconds idle_timeout = 60s;
  std::chrono::nanoseconds sweep_interval = 10s;
  SocketAddress bind;
  std::optional<SocketAddress> peer;
  std::shared_ptr<SessionTable> session_table = std::make_shared<SessionTable>();
  std::shared_ptr<const proto::Key> static_secret;
  // Tags nothing anyone holds: packets of sessions we do not know fail on it.
  proto::Key unknown_session_key{};
  std::optional<proto::Key> static_public;
  // Session cap (RELAY_MAX_SESSIONS) and handshake admission.
  ForwarderLimits limits;
  // RELAY_METRICS_BIND, e.g. 127.0.0.1:9464: where `GET /metrics` answers in the Prometheus text
  // format over plain HTTP, with no authentication. Unset (the default): no endpoint at all.
  // Bind it to loopback or a private address that only the scraper reaches.
  std::optional<SocketAddress> metrics_bind;
};

}  // namespace kestrune::relay
