/*
 * Each accessor creates its named logger on its first call through a function-local static, which
 * the language initializes once even under concurrent first calls, and returns a reference to it
 * from then on.
 */
#include "relay/logs.h"

#include "base/log.h"

namespace kestrune::relay {

spdlog::logger& server_log() {
  static const auto log = base::logger("kestrune_relay::server");
  return *log;
}
spdlog::logger& forwarder_log() {
  static const auto log = base::logger("kestrune_relay::forwarder");
  return *log;
}
spdlog::logger& peer_log() {
  static const auto log = base::logger("kestrune_relay::peer");
  return *log;
}
spdlog::logger& return_log() {
  static const auto log = base::logger("kestrune_relay::return_path");
  return *log;
}
spdlog::logger& sweep_log() {
  static const auto log = base::logger("kestrune_relay::sweep");
  return *log;
}

}  // namespace kestrune::relay
