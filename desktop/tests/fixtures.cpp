/*
 * Builds a fake /proc tree with one directory per pid, holding comm, a one-line stat whose
 * parenthesised name is stat_comm or else comm up to its newline, and an exe link when one is
 * given.
 */
#include "desktop/tests/fixtures.h"

#include <fstream>

namespace kestrune::desktop::testing {

void write_proc_tree(const std::filesystem::path& root, const std::vector<FakeProcess>& processes) {
  std::filesystem::create_directories(root);
  for (const auto& p : processes) {
    auto dir = root / std::to_string(p.pid);
    std::filesystem::create_directories(dir);
    if (!p.comm) continue;  // a process that went away: nothing readable
    std::ofstream(dir / "comm") << *p.comm;
    std::string name = p.stat_comm.empty() ? p.comm->substr(0, p.comm->find('\n')) : p.stat_comm;
    std::ofstream(dir / "stat") << p.pid << " (" << name << ") S " << p.ppid << " " << p.pid << " 0 0 -1 4194560\n";
    if (p.exe) std::filesystem::create_symlink(*p.exe, dir / "exe");
  }
}

}  // namespace kestrune::desktop::testing
