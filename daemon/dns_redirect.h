#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "daemon/state.h"
#include "nameshield/server.h"

namespace kestrune::daemon {

using Command = std::vector<std::string>;

// The NAT rule that sends the port-53 queries of every non-root process to the forwarder.
Command redirect_add_command(std::uint16_t forwarder_port);
Command redirect_remove_command(std::uint16_t forwarder_port);
// resolvectl dns/domain {interface} {saved tokens...}; an empty list becomes one empty argument,
// which clears the setting.
Command restore_servers_command(const SavedLinkDns& saved);
Command restore_domains_command(const SavedLinkDns& saved);

// The first name server of resolv.conf text that is a local resolver other than the
// systemd-resolved stub (127.0.0.53), in its usual text form.
std::optional<std::string> find_local_resolver(std::string_view resolv_conf);
// The device of `ip route show default` output: the token after the first "dev".
std::optional<std::string> default_route_device(std::string_view ip_route_output);
// The values of `resolvectl dns|domain {interface}` output: the tokens after the first ": ".
std::vector<std::string> resolvectl_values(std::string_view output);

// The running embedded forwarder. stop() ends its receive loop and waits until it has ended,
// so the address is free again when it returns.
class DnsServerTask {
 public:
  static std::shared_ptr<DnsServerTask> start(const asio::any_io_executor& ex, nameshield::DnsServer server);
  asio::awaitable<void> stop();

 private:
  explicit DnsServerTask(const asio::any_io_executor& ex);

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> done_;
};

// SET_DNS true. The error is the reply's message.
asio::awaitable<tl::expected<void, std::string>> enable_dns(std::shared_ptr<DaemonState> state);
// SET_DNS false and the shutdown's DNS step. Never fails.
asio::awaitable<void> disable_dns(std::shared_ptr<DaemonState> state);

}  // namespace kestrune::daemon
