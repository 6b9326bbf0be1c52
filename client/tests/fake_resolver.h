#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.h"

namespace kestrune::client::testing {

// A DNS server on 127.0.0.1 that answers each query with whatever `respond` returns for it
// (nothing: stays silent), or with several datagrams in order. Runs on its own thread until
// destroyed.
class FakeResolver {
 public:
  using Respond = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> query)>;
  using RespondMany = std::function<std::vector<std::vector<std::uint8_t>>(std::span<const std::uint8_t> query)>;
  explicit FakeResolver(Respond respond);
  explicit FakeResolver(RespondMany respond);
  explicit FakeResolver(std::nullptr_t) : FakeResolver(Respond{}) {}
  ~FakeResolver();
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  base::SocketAddress address() const { return address_; }
  std::vector<std::vector<std::uint8_t>> queries() const;

 private:
  void loop();

  int fd_ = -1;
  base::SocketAddress address_;
  RespondMany respond_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> queries_;
  std::thread thread_;
};

// A response to `query` carrying one TXT record (owner name as a compression pointer to the
// question) made of the given character-strings.
std::vector<std::uint8_t> txt_response(std::span<const std::uint8_t> query, const std::vector<std::string>& strings);

// A resolver answering every query with a TXT record holding `text` as its single string.
FakeResolver::Respond answer_with(std::string text);

}  // namespace kestrune::client::testing
