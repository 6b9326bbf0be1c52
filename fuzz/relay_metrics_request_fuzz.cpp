#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/metrics.h"

using namespace kestrune::relay;

// What a scraper (or anyone reaching the metrics port) sends: where its head ends, and how the
// head is read. The bytes as a label value must come out as one line with every quote escaped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  std::string_view head = received;
  if (const auto end = request_head_end(received)) {
    if (*end < 2 || *end > size || received[*end - 1] != '\n') std::abort();
    head = received.substr(0, *end);
  }
  const auto verdict = classify_request(head);
  if (verdict == MetricsRequest::Metrics && !head.starts_with("GET /metrics")) std::abort();
  if (verdict == MetricsRequest::MethodNotAllowed && head.starts_with("GET ")) std::abort();

  const std::string label = escape_label_value(received);
  if (label.find('\n') != std::string::npos) std::abort();
  for (std::size_t i = 0, backslashes = 0; i < label.size(); ++i) {
    if (label[i] == '"' && backslashes % 2 == 0) std::abort();
    backslashes = label[i] == '\\' ? backslashes + 1 : 0;
  }
  return 0;
}
