#pragma once

#include <sys/types.h>

#include <string>

namespace kestrune::testing {

// A benchmark or demo ended by Ctrl-C, SIGTERM or a failed assertion (SIGABRT) skips every
// destructor, and with them the removal of its namespaces and the end of its programs. After
// this call, such a signal first kills the process group of every ChildProcess still alive and
// deletes every namespace of a NetnsTopology still alive, then ends the process as the signal
// would have. Test binaries need not call it: the test runner's own timeout kills with SIGKILL.
void clean_up_on_signals();

// Kept by ChildProcess and NetnsTopology themselves.
void track_process_group(pid_t group) noexcept;
void untrack_process_group(pid_t group) noexcept;
void track_namespace(const std::string& name) noexcept;
void untrack_namespace(const std::string& name) noexcept;

}  // namespace kestrune::testing
