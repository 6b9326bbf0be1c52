// kestrune-desktop as a whole program, in a network namespace of its own so port 4545 is free
// and nothing it starts can reach the machine's real services: systemctl, pkexec, xdg-open,
// python3 and the daemon are stand-ins on PATH (or next to the program) that record their
// arguments.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::netns_unavailable_reason()) GTEST_SKIP() << "needs network namespaces: " << *reason;
    char templ[] = "/tmp/desktopcore-sys-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "runtime");
    // A copy of the program, so the daemon found "next to it" is the stand-in below.
    std::filesystem::copy_file(KESTRUNE_DESKTOP_BIN, dir_ / "bin" / "kestrune-desktop");
    for (const char* name : {"systemctl", "pkexec", "xdg-open", "kestrune-daemon", "ping", "traceroute", "ss"}) {
      stand_in(name, "exit 1");
    }
    // The window program stays open until the desktop's process group is killed.
    stand_in("python3", "exec sleep 30");
    ns_ = topology_.add_host("desktopcore");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void stand_in(const std::string& name, const std::string& then) {
    const auto path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << (dir_ / "commands.log").string() << "\n"
                        << then << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::unique_ptr<ChildProcess> start_desktop() {
    return ChildProcess::start({.argv = {(dir_ / "bin" / "kestrune-desktop").string()},
                                .env = {{"PATH", (dir_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                                        {"HOME", (dir_ / "home").string()},
                                        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                        {"KS_ENABLE_PROBING", "0"},
                                        {"KESTRUNE_LOG", "info"},
                                        {"NO_COLOR", "1"}},
                                .unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SUDO_USER", "XDG_CONFIG_HOME"},
                                .netns = ns_});
  }

  std::string commands() const {
    std::ifstream in(dir_ / "commands.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "curl", "-s", "-m", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_command(argv, 10s).output;
  }

  testing::NetnsTopology topology_;
  std::string ns_;
  std::filesystem::path dir_;
};

TEST_F(DesktopProgram, ServesThePageAndASecondInstanceHandsOff) {
  auto first = start_desktop();
  ASSERT_TRUE(first->wait_for("Kestrune Desktop UI listening on http://127.0.0.1:4545", 20s)) << first->output();
  ASSERT_TRUE(first->wait_for("Opening interface: http://127.0.0.1:4545", 10s)) << first->output();

  EXPECT_NE(curl({"http://127.0.0.1:4545/"}).find("<html"), std::string::npos);
  const auto status = curl({"http://127.0.0.1:4545/api/status"});
  EXPECT_NE(status.find("\"tunnel_up\":false"), std::string::npos) << status;
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: rebind.evil.example:4545",
                  "http://127.0.0.1:4545/api/status"}),
            "403");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H", "Origin: https://evil.example",
                  "http://127.0.0.1:4545/api/dns?enabled=true"}),
            "403");
  const auto dns = curl({"-X", "POST", "http://127.0.0.1:4545/api/dns?enabled=true"});
  EXPECT_NE(dns.find("\"status\":\"offline\""), std::string::npos) << dns;

  const auto start = std::chrono::steady_clock::now();
  auto second = start_desktop();
  const auto status_code = second->wait_exit(20s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status_code) << second->output();
  EXPECT_EQ(*status_code, 0) << second->output();
  EXPECT_GE(took, 1400ms);
  EXPECT_NE(second->output().find("Kestrune já está em execução (porta 4545 ocupada). Abrindo janela no ambiente "
                                  "gráfico..."),
            std::string::npos)
      << second->output();

  first->send_signal(SIGINT);
  const auto first_status = first->wait_exit(10s);
  ASSERT_TRUE(first_status) << first->output();
  EXPECT_EQ(*first_status, 0);

  // No graphical session: the bootstrap never asks pkexec; as root it starts the daemon itself.
  const auto ran = commands();
  EXPECT_NE(ran.find("xdg-open http://127.0.0.1:4545"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("pkexec"), std::string::npos) << ran;
  if (!std::filesystem::exists("/run/kestrune.sock")) {
    EXPECT_NE(ran.find("systemctl --version"), std::string::npos) << ran;
    EXPECT_NE(ran.find("kestrune-daemon"), std::string::npos) << ran;
  }
}

}  // namespace
}  // namespace kestrune
