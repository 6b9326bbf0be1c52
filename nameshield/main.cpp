// kestrune-nameshield: the DNS forwarder on 127.0.0.1, answering from its cache or from the
// fastest public resolver.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "base/env.h"
#include "base/log.h"
#include "nameshield/resolver.h"
#include "nameshield/server.h"

int main() {
  using namespace kestrune;
  base::install_logging_or_exit("kestrune-nameshield");
  const auto log = base::logger("kestrune_nameshield");

  // When listen_address rejects the PORT value, the process exits with status 1 before anything is
  // bound.
  const auto address = nameshield::listen_address(base::env_var("PORT"));
  if (!address) {
    fmt::print(stderr, "Error: {}\n", address.error());
    return 1;
  }
  log->info("Starting Kestrune Nameshield on {}", *address);

  auto resolver = nameshield::Resolver::create();
  // hardware_concurrency may report 0, so at least one thread is used; the count is also
  // io_context's concurrency hint.
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  asio::io_context io(threads);
  auto server = nameshield::DnsServer::bind(io.get_executor(), *address, resolver);
  if (!server) {
    fmt::print(stderr, "Error: cannot bind {}: {}\n", *address, server.error().message());
    return 1;
  }
  // However the server coroutine ends, the context is stopped, so every io.run() returns and the
  // joins below complete.
  asio::co_spawn(io, server->run(), [&](std::exception_ptr e) {
    if (e) log->error("DNS server stopped unexpectedly");
    io.stop();
  });

  std::vector<std::thread> workers;
  // The main thread is the last of the threads running io.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  return 1;
}
