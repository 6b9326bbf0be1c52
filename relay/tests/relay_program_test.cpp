// The kestrune-relay program itself, started as a child process on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "proto/handshake.h"
#include "proto/x25519.h"
#include "relay/startup.h"
#include "relay/tests/relay_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/udp_socket.h"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::UdpSocket;
using testing::Bytes;

namespace fs = std::filesystem;
// Upper bound for each startup wait; before it prints anything, the relay may first have to
// generate a key and write it to disk.
constexpr auto kStartTimeout = 10s;

// Each test gets a fresh temporary directory, which is both the relay's working directory and the
// place for its key file, plus a loopback UDP port picked when the fixture object is constructed.
class RelayProgram : public ::testing::Test {
 protected:
  fs::path dir;
  fs::path key_path;
  // A test may overwrite this before calling start(), because bind() reads it at that moment; the
  // port-in-use test relies on that.
  std::uint16_t port = kestrune::testing::free_udp_port();

  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/ks-relay-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    key_path = dir / "server.key";
  }
  // remove_all also deletes any nested key directories a test created under dir.
  void TearDown() override { fs::remove_all(dir); }

  std::string bind() const { return "127.0.0.1:" + std::to_string(port); }

  // The environment is built from the current bind() and key_path, so changes a test makes before
  // calling take effect. Each pair in extra replaces the default of the same name: for example,
  // {"RELAY_BIND", ""} erases the loopback bind and appends an empty one. RELAY_PEER is always
  // unset, so a value inherited from the test's own environment cannot reach the relay.
  std::unique_ptr<ChildProcess> start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"RELAY_BIND", bind()}, {"RELAY_KEY_PATH", key_path.string()}, {"KESTRUNE_LOG", "debug"}, {"NO_COLOR", "1"}};
    for (auto& entry : extra) {
      std::erase_if(env, [&](const auto& e) { return e.first == entry.first; });
      env.push_back(std::move(entry));
    }
    return ChildProcess::start({.argv = {KESTRUNE_RELAY_BIN}, .env = env, .unset_env = {"RELAY_PEER"}, .cwd = dir.string()});
  }

  // Starts the relay and waits until it serves; returns it with the public key it printed.
  std::pair<std::unique_ptr<ChildProcess>, std::string> start_serving(
      std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto relay = start(std::move(extra));
    // wait_for returns the whole line that holds the needle, which is why the hex key can be cut
    // out of it below.
    const auto line = relay->wait_for("Tideway Relay Public Key (hex): ", kStartTimeout);
    EXPECT_TRUE(line) << relay->output();
    EXPECT_TRUE(relay->wait_for("Tideway Relay listening for client tunnels on", kStartTimeout)) << relay->output();
    // Adding 7 skips past "(hex): " itself. If the line never appeared, the key is empty and the
    // EXPECT above has already failed.
    std::string key = line ? line->substr(line->find("(hex): ") + 7) : "";
    return {std::move(relay), key};
  }

  // SIGINT asks for an orderly shutdown; exit status 0 together with the shutdown log line shows
  // the relay handled the signal rather than dying from it.
  static void stop(ChildProcess& relay) {
    relay.send_signal(SIGINT);
    EXPECT_EQ(relay.wait_exit(5s), 0) << relay.output();
    EXPECT_NE(relay.output().find("INFO kestrune_relay::server: Relay server shutting down."), std::string::npos);
  }

  // Reads the whole file as raw bytes; a missing file yields an empty vector.
  static Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Gives the public key a secret should print, so tests can compare it with the relay's log. Only
  // the first 32 bytes of the span are used, which is how the 40-byte key test gets its expected
  // value.
  static std::string public_hex(std::span<const std::uint8_t> secret32) {
    return hex_key(proto::x25519_public(std::span<const std::uint8_t, 32>(secret32.data(), 32)));
  }
};

TEST_F(RelayProgram, CreatesAnOwnerOnlyKeyFileAndLoadsItOnTheNextStart) {
  const mode_t old_mask = umask(0);  // the file must not depend on a strict umask
  auto [relay, printed] = start_serving();
  umask(old_mask);
  const auto out = relay->output();
  // The three positions check the order of startup: the key is generated, then the public key is
  // printed, then the server start is announced.
  const auto generated = out.find("INFO kestrune_relay::server: Generated new static server key at " + key_path.string());
  const auto pub = out.find("Tideway Relay Public Key (hex): ");
  const auto starting = out.find("Starting Tideway Relay Server on " + bind());
  ASSERT_NE(generated, std::string::npos) << out;
  EXPECT_LT(generated, pub);
  EXPECT_LT(pub, starting);
  // With RELAY_PEER unset, no peer relay may be mentioned.
  EXPECT_EQ(out.find("Peer relay"), std::string::npos);
  stop(*relay);

  struct stat st{};
  ASSERT_EQ(stat(key_path.c_str(), &st), 0);
  // Only the owner's read and write bits, even though umask 0 was in effect when the file was
  // created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto secret = file_bytes(key_path);
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(printed, public_hex(secret));
  // 32 bytes written as hex take 64 characters.
  EXPECT_EQ(printed.size(), 64u);

  auto [again, printed_again] = start_serving();
  // The second start must load the saved file, so the relay keeps the same public key across
  // restarts.
  EXPECT_TRUE(again->wait_for("Loaded static server key from " + key_path.string(), 1s));
  EXPECT_EQ(printed_again, printed);
  stop(*again);
}

// Three cases: a longer file is used without rewriting it, a file that is too short is replaced,
// and missing parent directories are created.
TEST_F(RelayProgram, KeyFilesOfOtherLengthsAndPlaces) {
  // Bytes 1, 8, 15, and so on; the expected public key comes from the leading 32 of them, and the
  // file must be left unchanged.
  Bytes forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(i * 7 + 1);
  write_file(key_path, forty);
  {
    auto [relay, printed] = start_serving();
    EXPECT_EQ(printed, public_hex(forty));
    EXPECT_EQ(file_bytes(key_path), forty);
    stop(*relay);
  }

  // 31 bytes, one too few. The file is also made group- and world-readable, so the 0600 check
  // below proves the regenerated file got fresh permissions.
  write_file(key_path, Bytes(31, 9));
  chmod(key_path.c_str(), 0644);
  {
    auto [relay, printed] = start_serving();
    const auto out = relay->output();
    const auto warn = out.find(" WARN kestrune_relay::server: Key file " + key_path.string() +
                               " is shorter than 32 bytes, regenerating");
    ASSERT_NE(warn, std::string::npos) << out;
    EXPECT_LT(warn, out.find("Generated new static server key at"));
    const auto secret = file_bytes(key_path);
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(printed, public_hex(secret));
    struct stat st{};
    ASSERT_EQ(stat(key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stop(*relay);
  }

  // Nested directories that do not exist yet; the relay has to create them before it can save the
  // key.
  key_path = dir / "a" / "b" / "server.key";
  {
    auto [relay, printed] = start_serving();
    EXPECT_EQ(file_bytes(key_path).size(), 32u);
    stop(*relay);
  }
}

TEST_F(RelayProgram, AnUnwritableKeyPathFallsBackToAKeyInMemory) {
  write_file(dir / "plain", Bytes{1});
  key_path = dir / "plain" / "server.key";  // its parent is a file: even root cannot write there
  std::string first;
  // Nothing can be persisted, so each run gets a new in-memory key, and the two printed keys must
  // differ.
  for (int run = 0; run < 2; ++run) {
    auto [relay, printed] = start_serving();
    EXPECT_TRUE(relay->wait_for(" WARN kestrune_relay::server: Failed to load or save key to " + key_path.string() +
                                    ": Not a directory (os error 20). Generating in-memory key.",
                                1s))
        << relay->output();
    EXPECT_EQ(printed.size(), 64u);
    if (run == 0) first = printed;
    else EXPECT_NE(printed, first);
    stop(*relay);
  }
}

TEST_F(RelayProgram, BadAddressesEndStartUpWithStatusOne) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // The values are an address without a port, a host name, an empty string, and a peer address
  // without a port.
  for (const auto& c : {Case{"RELAY_BIND", "0.0.0.0"}, Case{"RELAY_BIND", "relay.example:443"},
                        Case{"RELAY_BIND", ""}, Case{"RELAY_PEER", "198.18.0.1"}}) {
    auto relay = start({{c.variable, c.value}});
    EXPECT_EQ(relay->wait_exit(5s), 1) << c.value;
    const auto out = relay->output();
    // Doubled braces are fmt's escape for the literal braces in the expected text.
    EXPECT_NE(out.find(fmt::format("Error: InvalidAddress {{ variable: \"{}\", value: \"{}\" }}\n", c.variable, c.value)),
              std::string::npos)
        << out;
    // A rejected address must stop the relay before it ever listens.
    EXPECT_EQ(out.find("listening"), std::string::npos);
    // The bind address is read before anything else happens: no key file either.
    if (c.variable == std::string("RELAY_BIND")) {
      EXPECT_FALSE(fs::exists(key_path));
    }
  }
}

TEST_F(RelayProgram, APortInUseEndsStartUpWithTheIoError) {
  // Address reuse lets two UDP sockets share a port only when both ask; this one does not.
  const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel choose a port, and getsockname reads the chosen port back
  // into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  // Overwriting port makes both bind() and the relay's RELAY_BIND name the occupied port.
  port = ntohs(a.sin_port);
  auto relay = start();
  EXPECT_EQ(relay->wait_exit(5s), 1);
  // The socket is closed only after the relay has exited, so the port stays taken for the whole
  // startup.
  close(taken);
  EXPECT_NE(relay->output().find("Error: Io(Os { code: 98, message: \"Address already in use\" })"), std::string::npos)
      << relay->output();
}

TEST_F(RelayProgram, AnswersHandshakesAndRejectsWhatItCannotAuthenticate) {
  auto [relay, printed] = start_serving();
  proto::Key relay_public{};
  // Turns each pair of hex characters of the printed key back into one byte of the raw public key.
  for (std::size_t i = 0; i < 32; ++i) relay_public[i] = static_cast<std::uint8_t>(std::stoi(printed.substr(2 * i, 2), nullptr, 16));

  // Port 0 lets the OS choose the client port; client.address() reports it for matching log lines.
  UdpSocket client("127.0.0.1:0");
  Bytes init(proto::kHandshakeLen);
  // 0xA1B2C3D4 is the session id; the relay logs it in decimal, as 2712847316.
  auto initiator = proto::begin_handshake(relay_public, 0xA1B2C3D4, init);
  ASSERT_TRUE(initiator);
  ASSERT_TRUE(client.send_to(bind(), init));
  const auto response = client.receive(5s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->from, bind());
  // The session key derived here is used below to build a probe the relay can authenticate.
  const auto key = proto::finish_handshake(*initiator, response->bytes);
  ASSERT_TRUE(key) << proto::to_string(key.error());
  EXPECT_TRUE(relay->wait_for("Completed Noise IK handshake for session 2712847316 with client " + client.address(), 2s));

  // 47 bytes: no answer, no log line.
  const auto before = relay->output();
  // Comparing the whole output before and after proves that no log line was added for the
  // truncated handshake.
  ASSERT_TRUE(client.send_to(bind(), Bytes(init.begin(), init.begin() + 47)));
  EXPECT_FALSE(client.receive(300ms));
  EXPECT_EQ(relay->output(), before);

  // A data packet tagged with a key the relay does not hold.
  const auto forged = testing::make_packet(proto::Key{}, 0xA1B2C3D4, 1, base::wall_clock_us(), 0,
                                           testing::addr("198.18.3.2:9000"), testing::bytes_of("x"));
  ASSERT_TRUE(client.send_to(bind(), forged));
  // The packet carries the session's id but fails the MAC check, so the relay logs a warning and
  // sends nothing back.
  EXPECT_TRUE(relay->wait_for(" WARN kestrune_relay::forwarder: Rejected invalid or unauthenticated packet for session "
                              "2712847316 from " + client.address() +
                                  ": Authentication failed: invalid MAC tag (possible spoofing or corruption)",
                              2s))
      << relay->output();
  EXPECT_FALSE(client.receive(100ms));

  // A probe of the new session is answered.
  const auto probe = testing::make_packet(*key, 0xA1B2C3D4, 1, base::wall_clock_us(), proto::FLAG_PROBE, std::nullopt, {});
  ASSERT_TRUE(client.send_to(bind(), probe));
  const auto answer = client.receive(2s);
  ASSERT_TRUE(answer);
  // The reply decodes under the handshake key and carries the probe flag back.
  const auto decoded = proto::decode_packet(*key, answer->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.flags, proto::FLAG_PROBE);
  stop(*relay);
}

}  // namespace
}  // namespace kestrune::relay
