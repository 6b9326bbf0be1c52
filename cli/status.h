#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "control/ipc.h"

namespace kestrune::cli {

// The processes in the game cgroup and the UDP ports their sockets are bound to: what the kernel
// steers into the tunnel right now. The daemon's STATUS reply does not carry them.
struct SteeredGames {
  std::vector<std::uint32_t> pids;
  std::vector<std::uint16_t> ports;
};

// At most this many processes are looked at; a cgroup holding more is cut short.
inline constexpr std::size_t kMaxSteeredPids = 256;

// `game_cgroup` is the game cgroup's directory, `proc` the process file system. Missing or
// unreadable files give an empty list, never an error: a game may end while it is read.
SteeredGames read_steered_games(const std::filesystem::path& game_cgroup,
                                const std::filesystem::path& proc = "/proc");

// Text from the daemon made safe for a terminal: control characters and escape sequences become
// "?", and it is cut at `max_chars` bytes.
std::string printable(std::string_view text, std::size_t max_chars = 64);

// The status screen: one line per fact, aligned, for a person to read at a glance.
std::string render_status(const control::IpcResponse& reply, const SteeredGames& games,
                          const std::filesystem::path& socket_path);

}  // namespace kestrune::cli
