#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/api.h"
#include "desktop/http_router.h"

using namespace kestrune::desktop;

// Where a head ends and the body it announces, then the head through the router and the
// parameter readers; the tail of the input doubles as a daemon STATUS reply for the status object.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  if (const auto head = head_length(received)) {
    // The head ends with its empty line, inside what was received.
    if (*head == 0 || *head > size || received[*head - 1] != '\n') std::abort();
    (void)content_length(received.substr(0, *head));
  }
  (void)content_length(received);

  const std::size_t first = std::min(size, kMaxRequestBytes);
  const std::string request = request_text({reinterpret_cast<const char*>(data), first});

  // The text is valid UTF-8: converting it again changes nothing.
  if (request_text({request.data(), request.size()}) != request) std::abort();

  const Route route = match_route(request);
  if (request.size() < 6 && route != Route::NotFound) std::abort();
  (void)read_enabled(request);
  (void)request_allowed(request);
  (void)request_allowed(request, 1);
  if (const auto id = read_game_id(request)) {
    if (id->find('&') != std::string_view::npos || id->find(' ') != std::string_view::npos ||
        id->find('\n') != std::string_view::npos) {
      std::abort();
    }
    if (request.find(std::string("id=") + std::string(*id)) == std::string::npos) std::abort();
  }
  if (const auto fixed = static_response(route)) {
    if (route == Route::NotFound ? *fixed != kNotFoundResponse : !fixed->starts_with("HTTP/1.1 200 OK\r\n")) {
      std::abort();
    }
  }

  const std::string_view tail(reinterpret_cast<const char*>(data) + first, size - first);
  const auto reply = nlohmann::json::parse(tail, nullptr, false);
  MetricsSnapshot m;
  m.relay = size;
  m.jitter = static_cast<std::uint32_t>(first);
  const auto status = build_status(m, true, {}, reply.is_discarded() ? std::nullopt : std::optional(reply));
  (void)status.object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
