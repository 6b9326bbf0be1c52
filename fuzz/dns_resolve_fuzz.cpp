// resolve() on arbitrary query bytes against an upstream on loopback that answers everything:
// half the time with the query turned into an answer with one A record, half the time with the
// query bytes themselves, so both the query and the response side see hostile input. Address
// probing is off: the answered addresses come from the fuzzer and must never be contacted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/asio_address.h"
#include "base/bytes.h"
#include "nameshield/resolver.h"

using namespace kestrune;
using namespace kestrune::nameshield;

namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> fake_upstream(asio::ip::udp::socket& socket) {
  std::vector<std::uint8_t> buf(1500);
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kUseTuple);
    if (ec) continue;
    std::vector<std::uint8_t> reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n >= 12 && (buf[1] & 1) == 0) {
      base::store_be16(reply.data() + 2, 0x8180);
      base::store_be16(reply.data() + 6, 1);
      const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, buf[0], 0, 4, 203, 0, buf[1], buf[2]};
      reply.insert(reply.end(), std::begin(record), std::end(record));
    }
    co_await socket.async_send_to(asio::buffer(reply), from, kUseTuple);
  }
}

struct World {
  asio::io_context io;
  asio::ip::udp::socket upstream{io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::shared_ptr<Resolver> resolver;

  World() {
    ResolverOptions options;
    options.upstreams = {base::from_endpoint(upstream.local_endpoint())};
    options.timeout = std::chrono::milliseconds(500);
    options.probe.reset();
    options.cache_capacity = 256;
    resolver = Resolver::create(options);
    asio::co_spawn(io, fake_upstream(upstream), asio::detached);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::optional<ResolveResult> result;
  asio::co_spawn(world.io, world.resolver->resolve(std::vector<std::uint8_t>(data, data + size)),
                 [&](std::exception_ptr e, ResolveResult r) {
                   if (e) std::abort();
                   result = std::move(r);
                 });
  while (!result) world.io.run_one();
  if (*result) {
    // An answer is either the empty AAAA reply or an upstream answer with the client's id.
    if (result->value().size() < 12 || base::load_be16(result->value().data()) != base::load_be16(data)) std::abort();
  }
  return 0;
}
