#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/socket_address.h"
#include "proto/packet.h"

#include <ostream>

namespace kestrune::base {
inline void PrintTo(const SocketAddress& a, std::ostream* os) { *os << format_socket_address(a); }
}  // namespace kestrune::base

namespace kestrune::relay::testing {

using Bytes = std::vector<std::uint8_t>;

// A data packet tagged with `key`, as a client would send it.
Bytes make_packet(const proto::Key& key, std::uint32_t id, std::uint64_t seq, std::uint64_t timestamp_us,
                  std::uint16_t flags, const std::optional<base::SocketAddress>& target, std::span<const std::uint8_t> payload);

Bytes bytes_of(std::string_view s);
base::SocketAddress addr(const char* text);

// Collects every log line (formatted like the program's) while it exists; turns all levels on.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  std::size_t count(const std::string& needle) const;
  bool contains(const std::string& needle) const { return count(needle) > 0; }
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kestrune::relay::testing
