/*
 * Helpers for relay tests: building client data packets with the protocol encoder, turning text
 * into bytes or socket addresses, and capturing log lines. A failure to encode or parse throws, so
 * a bad test input stops the test instead of yielding an empty value. LogCapture installs a sink
 * that formats each message with the logger's formatter and stores it without its line ending.
 * Tests read, count and clear the stored lines under the sink's own mutex.
 */
#include "relay/tests/relay_test_util.h"

#include <stdexcept>

#include "base/log.h"

namespace kestrune::relay::testing {

Bytes make_packet(const proto::Key& key, std::uint32_t id, std::uint64_t seq, std::uint64_t timestamp_us,
                  std::uint16_t flags, const std::optional<base::SocketAddress>& target,
                  std::span<const std::uint8_t> payload) {
  Bytes out(proto::kHeaderLen + payload.size());
  const auto n = proto::encode_packet(key, id, seq, timestamp_us, flags, target, payload, out);
  if (!n) throw std::runtime_error("encode_packet: " + proto::to_string(n.error()));
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

base::SocketAddress addr(const char* text) {
  const auto a = base::parse_socket_address(text);
  if (!a) throw std::runtime_error(std::string("bad address ") + text);
  return *a;
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  void flush_() override {}

  friend class LogCapture;
  // Exposes base_sink's mutex, which base_sink holds while calling sink_it_, so reads in
  // LogCapture cannot overlap a write.
  std::mutex& lock() { return mutex_; }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  base::LogFilter all;
  // Trace is the lowest level, so no message is filtered out before it reaches the sink.
  all.default_level = spdlog::level::trace;
  base::apply_log_filter(all);
  base::add_log_sink(sink_);
}

LogCapture::~LogCapture() { base::remove_log_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard g(sink_->lock());
  return sink_->lines;
}

std::size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard g(sink_->lock());
  std::size_t n = 0;
  // Counts lines, not occurrences: a line that holds the needle twice adds only one.
  for (const auto& l : sink_->lines) n += l.find(needle) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard g(sink_->lock());
  sink_->lines.clear();
}

}  // namespace kestrune::relay::testing
