#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace kestrune::base {

// Fills `out` from the kernel's random source. A failing source is fatal: the process
// stops with `fatal_message` on standard error, because continuing with predictable
// keys would be worse than not running.
void random_bytes(std::span<std::uint8_t> out, std::string_view fatal_message);

// Logs and prints `message`, then ends the process with status 1 without unwinding.
[[noreturn]] void fatal_exit(std::string_view message);

// Replaces the kernel source (tests only); returning false simulates a failure.
// Passing an empty function restores the kernel source.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
void set_random_source_for_testing(RandomSource source);

}  // namespace kestrune::base
