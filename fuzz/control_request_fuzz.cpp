// Control-socket request lines: every line gets a reply that is itself valid JSON, or the
// connection is closed (bytes that are not UTF-8); a request that decodes survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/env_text.h"
#include "control/ipc.h"

using namespace kestrune;
using namespace kestrune::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!client::is_valid_utf8(line)) return 0;  // the daemon closes the connection here

    IpcResponse reply{.status = "ok", .message = "PONG"};
    if (auto request = decode_request(line)) {
      auto again = decode_request(encode_request(*request));
      if (!again || !(*again == *request)) std::abort();
    } else {
      if (request.error().find(" at line ") == std::string::npos) std::abort();
      reply = IpcResponse{.status = "error", .message = "Invalid command: " + request.error()};
    }
    auto echoed = decode_response(encode_response(reply));
    if (!echoed || echoed->message != reply.message) std::abort();
  }
  return 0;
}
