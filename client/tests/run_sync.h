/*
 * Drives one coroutine to completion on a private io_context, returning its value or rethrowing
 * its exception.
 */
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace kestrune::client::testing {

// Runs one coroutine to completion on a private io_context.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  // run returns once the coroutine finishes, since it is the only work queued.
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace kestrune::client::testing
