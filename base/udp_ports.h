#pragma once

#include <cstdint>
#include <filesystem>
#include <set>

namespace kestrune::base {

// The UDP ports that sockets of one process are bound to, from its directory under /proc (its
// descriptors and its network namespace's net/udp and net/udp6). Empty when they cannot be read.
std::set<std::uint16_t> udp_ports_of_process(const std::filesystem::path& proc_pid);

// The inodes of the sockets among a process's descriptors ("socket:[12345]"), each once; empty
// when its fd directory cannot be read.
std::set<std::uint64_t> socket_inodes_of_process(const std::filesystem::path& proc_pid);

}  // namespace kestrune::base
