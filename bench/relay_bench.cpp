// Whole-relay benchmark on a namespace topology (client | relay | game server, veth links in
// 198.18.0.0/15). Measured side by side in one run, because these machines are noisy:
//   - forwarding: datagrams/s through kestrune-relay divided by datagrams/s through a bare
//     recvmmsg/sendmmsg forwarder built here, same load (1200-byte payloads, fixed sessions),
//     each direction, both pinned to the same single CPU; and the same with a metrics scrape
//     every second;
//   - client->game at saturation from many clients at many addresses: the relay pinned to one
//     CPU against the relay on two;
//   - handshakes/s: the socket-free core on one thread, and the program over the topology
//     within its admission budget, with its CPU time per handshake;
//   - resident memory per idle session and per active session of the program.
// Needs root (network namespaces); prints SKIPPED with the reason otherwise. Ended by a signal
// or a failed assertion, it still stops its programs and removes its namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/socket_address.h"
#include "proto/handshake.h"
#include "proto/packet.h"
#include "proto/x25519.h"
#include "relay/forwarder_core.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/udp_socket.h"
#include "tests/support/exit_cleanup.h"

using namespace kestrune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kSessions = 8;
// Clients of the saturation runs, each from an address of its own (the kernel spreads clients
// over the relay's workers by their address and port).
constexpr std::size_t kManyClients = 64;
// Handshakes of the program part: within the relay's admission budget (a burst of 1000 for the
// relay, 20 per source address), spread over sources so that no source runs dry.
constexpr std::size_t kHandshakes = 900;
constexpr std::size_t kHandshakeSources = 100;
constexpr std::size_t kPayload = 1200;
constexpr std::size_t kPacket = proto::kHeaderLen + kPayload;
constexpr std::size_t kBatch = 32;
constexpr auto kWarm = 400ms;
constexpr auto kWindow = 2000ms;
constexpr int kRounds = 5;

const std::string kRelayBind = "198.18.1.2:443";
const std::string kMetricsBind = "198.18.1.2:9464";
const std::string kGameAddr = "198.18.3.2:9000";
const char* kRelayBin = KESTRUNE_RELAY_BIN;

sockaddr_in sockaddr_of(const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto colon = text.rfind(':');
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  return a;
}

void pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// The bare forwarder: the same socket layout as the relay (one client socket, one socket per
// client towards the game server), batched reads and writes, no checks, no tags, no locks.

int run_bare(const std::string& bind, const std::string& game) {
  const auto bind_addr = sockaddr_of(bind);
  const auto game_addr = sockaddr_of(game);
  const int client_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int buf = 4 << 20;
  setsockopt(client_fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  setsockopt(client_fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  if (::bind(client_fd, reinterpret_cast<const sockaddr*>(&bind_addr), sizeof bind_addr) != 0) return 1;
  const int ep = epoll_create1(0);
  epoll_event ev{EPOLLIN, {.u64 = ~0ull}};
  epoll_ctl(ep, EPOLL_CTL_ADD, client_fd, &ev);

  struct Session {
    sockaddr_in client;
    int fd;
  };
  std::vector<Session> sessions;
  std::array<std::array<std::uint8_t, 1590>, kBatch> bufs{};
  std::array<sockaddr_in, kBatch> from{};
  std::array<iovec, kBatch * 2> iov{};
  std::array<mmsghdr, kBatch> in{}, out{};
  std::array<std::uint8_t, proto::kHeaderLen> header{};
  std::fprintf(stderr, "bare forwarder ready\n");

  auto prepare_in = [&] {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      in[i].msg_hdr = {};
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof from[i];
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
  };
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int n = epoll_wait(ep, events.data(), events.size(), -1);
    for (int e = 0; e < n; ++e) {
      const auto tag = events[static_cast<std::size_t>(e)].data.u64;
      for (int round = 0; round < 16; ++round) {
        prepare_in();
        const int fd = tag == ~0ull ? client_fd : sessions[tag].fd;
        const int got = recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        if (tag == ~0ull) {
          // Group by client: each client's datagrams leave from its own socket.
          std::array<int, kBatch> owner{};
          for (int i = 0; i < got; ++i) {
            std::size_t s = 0;
            while (s < sessions.size() && (sessions[s].client.sin_port != from[static_cast<std::size_t>(i)].sin_port ||
                                           sessions[s].client.sin_addr.s_addr != from[static_cast<std::size_t>(i)].sin_addr.s_addr)) {
              ++s;
            }
            if (s == sessions.size()) {
              const int sfd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
              const int b2 = 2 << 20;
              setsockopt(sfd, SOL_SOCKET, SO_RCVBUFFORCE, &b2, sizeof b2);
              setsockopt(sfd, SOL_SOCKET, SO_SNDBUFFORCE, &b2, sizeof b2);
              sessions.push_back({from[static_cast<std::size_t>(i)], sfd});
              epoll_event sev{EPOLLIN, {.u64 = s}};
              epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &sev);
            }
            owner[static_cast<std::size_t>(i)] = static_cast<int>(s);
          }
          for (std::size_t s = 0; s < sessions.size(); ++s) {
            unsigned k = 0;
            for (int i = 0; i < got; ++i) {
              if (owner[static_cast<std::size_t>(i)] != static_cast<int>(s)) continue;
              const auto len = in[static_cast<std::size_t>(i)].msg_len;
              if (len < proto::kHeaderLen) continue;
              iov[kBatch + k] = {bufs[static_cast<std::size_t>(i)].data() + proto::kHeaderLen, len - proto::kHeaderLen};
              out[k].msg_hdr = {};
              out[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(&game_addr);
              out[k].msg_hdr.msg_namelen = sizeof game_addr;
              out[k].msg_hdr.msg_iov = &iov[kBatch + k];
              out[k].msg_hdr.msg_iovlen = 1;
              ++k;
            }
            if (k > 0) sendmmsg(sessions[s].fd, out.data(), k, MSG_DONTWAIT);
          }
        } else {
          // A header in front of each answer, as the relay writes one (without its tag).
          std::array<iovec, kBatch * 2> wiov{};
          for (int i = 0; i < got; ++i) {
            const auto ui = static_cast<std::size_t>(i);
            wiov[2 * ui] = {header.data(), header.size()};
            wiov[2 * ui + 1] = {bufs[ui].data(), in[ui].msg_len};
            out[ui].msg_hdr = {};
            out[ui].msg_hdr.msg_name = &sessions[tag].client;
            out[ui].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            out[ui].msg_hdr.msg_iov = &wiov[2 * ui];
            out[ui].msg_hdr.msg_iovlen = 2;
          }
          sendmmsg(client_fd, out.data(), static_cast<unsigned>(got), MSG_DONTWAIT);
        }
        if (got < static_cast<int>(kBatch)) break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Load: blasting rings of prepared datagrams, counting what arrives.

// Counts datagrams arriving on a set of sockets until stopped; remembers each source.
class Counter {
 public:
  explicit Counter(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { run(); }) {}
  ~Counter() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t count() const { return count_.load(); }
  std::map<std::string, std::uint64_t> sources() const {
    std::lock_guard g(mutex_);
    return sources_;
  }
  void track_sources(bool on) { track_ = on; }
  // Echo what arrives back to its source (an echoing game server).
  void set_echo(bool on) { echo_ = on; }

 private:
  void run() {
    const int ep = epoll_create1(0);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      epoll_event ev{EPOLLIN, {.u64 = i}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    std::vector<std::array<std::uint8_t, 2048>> bufs(kBatch);
    std::array<sockaddr_in, kBatch> from{};
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    std::array<epoll_event, 64> events{};
    while (!stop_) {
      const int n = epoll_wait(ep, events.data(), events.size(), 50);
      for (int e = 0; e < n; ++e) {
        const int fd = fds_[events[static_cast<std::size_t>(e)].data.u64];
        for (;;) {
          for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {bufs[i].data(), bufs[i].size()};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          const int got = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          count_ += static_cast<std::uint64_t>(got);
          if (echo_) {
            for (int i = 0; i < got; ++i) iov[static_cast<std::size_t>(i)].iov_len = msgs[static_cast<std::size_t>(i)].msg_len;
            sendmmsg(fd, msgs.data(), static_cast<unsigned>(got), MSG_DONTWAIT);
          }
          if (track_) {
            std::lock_guard g(mutex_);
            for (int i = 0; i < got; ++i) {
              char ip[INET_ADDRSTRLEN];
              inet_ntop(AF_INET, &from[static_cast<std::size_t>(i)].sin_addr, ip, sizeof ip);
              ++sources_[std::string(ip) + ":" + std::to_string(ntohs(from[static_cast<std::size_t>(i)].sin_port))];
            }
          }
          if (got < static_cast<int>(kBatch)) break;
        }
      }
    }
    close(ep);
  }
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> track_{false};
  std::atomic<bool> echo_{false};
  std::atomic<std::uint64_t> count_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> sources_;
  std::thread thread_;
};

// One sender's datagrams: client packets tagged as they go (numbers only grow, as a real
// client's do, so losses never turn later packets stale), or fixed game payloads.
struct Stream {
  int fd;
  sockaddr_in to;
  const proto::Key* key = nullptr;  // null: send `payload` as it is
  std::uint32_t id = 0;
  std::uint64_t seq = 1;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kBatch * kPacket);
  std::size_t len = 0;
};

// Round-robin over the streams, 32 datagrams at a time, as fast as the kernel takes them.
std::uint64_t blast(std::vector<Stream>& streams, Clock::duration how_long, const std::atomic<bool>& counting,
                    std::atomic<std::uint64_t>& sent) {
  static const Bytes kGamePayload(kPayload, 0x47);
  static const auto kTarget = base::parse_socket_address(kGameAddr);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::uint64_t total = 0;
  for (auto& s : streams) {
    if (!s.key) std::fill(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(s.len), 0x52);
  }
  const auto end = Clock::now() + how_long;
  while (Clock::now() < end) {
    for (auto& s : streams) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        std::uint8_t* slot = s.buffer.data() + (s.key ? i * kPacket : 0);
        if (s.key) proto::encode_packet(*s.key, s.id, s.seq++, 0, 0, kTarget, kGamePayload, std::span(slot, kPacket));
        iov[i] = {slot, s.key ? kPacket : s.len};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &s.to;
        msgs[i].msg_hdr.msg_namelen = sizeof s.to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = sendmmsg(s.fd, msgs.data(), kBatch, 0);
      if (n > 0 && counting) sent += static_cast<std::uint64_t>(n);
      total += n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
  }
  return total;
}

// UDP datagrams that reached sockets in namespace `ns`, whether or not there was room for them:
// the kernel's own count, so no reader competes with the load generator for the CPU.
std::uint64_t udp_arrivals(const std::string& ns) {
  std::uint64_t total = 0;
  testing::run_in_netns(ns, [&] {
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
      if (names.rfind("Udp: ", 0) != 0) continue;
      std::getline(in, values);
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value) {
        if (name == "InDatagrams" || name == "RcvbufErrors") total += std::stoull(value);
      }
      break;
    }
  });
  return total;
}

// CPU time of every thread of a process, in seconds (the scheduler's own account, in ns).
double cpu_seconds(pid_t pid) {
  double total = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// What a forwarder did while `streams` blast, over a window after a warm-up: datagrams/s
// offered and delivered into namespace `sink_ns`, and the CPU time it spent doing so. On a
// shared machine the load generator cannot always outrun a forwarder, so delivered datagrams
// per CPU-second of the forwarder is the figure to compare: its rate on one whole core.
struct Rate {
  double offered = 0;
  double delivered = 0;
  double per_cpu_second = 0;
};
Rate measure(std::vector<Stream>& streams, const std::string& sink_ns, pid_t forwarder) {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> counting{false};
  std::thread sender([&] { blast(streams, kWarm + kWindow + 100ms, counting, sent); });
  std::this_thread::sleep_for(kWarm);
  const std::uint64_t c0 = udp_arrivals(sink_ns);
  const double cpu0 = cpu_seconds(forwarder);
  const auto t0 = Clock::now();
  counting = true;
  std::this_thread::sleep_for(kWindow);
  counting = false;
  const std::uint64_t c1 = udp_arrivals(sink_ns);
  const double cpu1 = cpu_seconds(forwarder);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  const auto delivered = static_cast<double>(c1 - c0);
  return {static_cast<double>(sent.load()) / secs, delivered / secs, delivered / std::max(cpu1 - cpu0, 1e-3)};
}

// ---------------------------------------------------------------------------------------------

struct Bench {
  testing::NetnsTopology net;
  std::string client_ns, relay_ns, game_ns;
  std::filesystem::path dir;
  std::string relay_cpus = "1";

  Bench() {
    client_ns = net.add_host("bc");
    relay_ns = net.add_host("br");
    game_ns = net.add_host("bg");
    net.link(client_ns, "198.18.1.1/24", relay_ns, "198.18.1.2/24");
    net.link(relay_ns, "198.18.3.1/24", game_ns, "198.18.3.2/24");
    char tmpl[] = "/tmp/ks-relay-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Bench() { std::filesystem::remove_all(dir); }

  // Client addresses 198.18.1.10 and up, on the client host's loopback (answered on the link
  // like any of its addresses).
  std::string client_address(std::size_t i) const { return "198.18.1." + std::to_string(10 + i); }
  void add_client_addresses(std::size_t n) {
    const auto batch = dir / "addresses";
    {
      std::ofstream out(batch);
      for (std::size_t i = 0; i < n; ++i) out << "addr add " << client_address(i) << "/32 dev lo\n";
    }
    net.exec(client_ns, {"ip", "-batch", batch.string()});
  }

  std::vector<std::string> pinned(std::vector<std::string> argv, const std::string& cpus) const {
    argv.insert(argv.begin(), {"taskset", "-c", cpus});
    return argv;
  }

  std::unique_ptr<testing::ChildProcess> start_relay(const std::string& cpus, bool metrics = false) {
    std::vector<std::pair<std::string, std::string>> env = {{"RELAY_BIND", kRelayBind},
                                                           {"RELAY_KEY_PATH", (dir / "server.key").string()},
                                                           {"KESTRUNE_LOG", "warn"},
                                                           {"NO_COLOR", "1"}};
    if (metrics) env.emplace_back("RELAY_METRICS_BIND", kMetricsBind);
    auto p = testing::ChildProcess::start({.argv = pinned({kRelayBin}, cpus),
                                           .env = env,
                                           .unset_env = {"RELAY_PEER", "RELAY_METRICS_BIND"},
                                           .netns = relay_ns});
    // With warnings only, the start-up lines are silent: wait for the socket instead.
    for (int i = 0; i < 200; ++i) {
      if (net.exec(relay_ns, {"ss", "-Huan"}).find(kRelayBind) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }
  std::unique_ptr<testing::ChildProcess> start_bare(const std::string& self) {
    auto p = testing::ChildProcess::start({.argv = pinned({self, "--bare", kRelayBind, kGameAddr}, relay_cpus),
                                           .netns = relay_ns});
    if (!p->wait_for("bare forwarder ready", 5s)) std::fprintf(stderr, "bare forwarder: %s\n", p->output().c_str());
    return p;
  }
};

proto::Key relay_public(const std::filesystem::path& key_file) {
  std::ifstream in(key_file, std::ios::binary);
  proto::Key secret{};
  in.read(reinterpret_cast<char*>(secret.data()), 32);
  return proto::x25519_public(secret);
}

// One session per client socket: handshake, then a ring of tagged data packets for the game.
struct LoadSession {
  std::unique_ptr<testing::UdpSocket> socket;
  proto::Key key{};
  std::uint32_t id = 0;
  std::uint64_t next_seq = 1;
  Bytes packet() {
    Bytes out(kPacket);
    proto::encode_packet(key, id, next_seq++, 0, 0, base::parse_socket_address(kGameAddr), Bytes(kPayload, 0x47), out);
    return out;
  }
};

bool handshake(LoadSession& s, const proto::Key& pub) {
  Bytes init(proto::kHandshakeLen);
  auto initiator = proto::begin_handshake(pub, s.id, init);
  s.socket->drain(20ms);  // answers still in flight from an earlier measurement
  for (int attempt = 0; attempt < 5 && initiator; ++attempt) {
    s.socket->send_to(kRelayBind, init);
    const auto deadline = Clock::now() + 500ms;
    while (Clock::now() < deadline) {
      const auto r = s.socket->receive(100ms);
      if (!r) continue;
      if (auto k = proto::finish_handshake(*initiator, r->bytes)) {
        s.key = *k;
        return true;
      }
    }
  }
  return false;
}


struct DirectionRates {
  std::vector<Rate> up, down;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every session sends a few packets so the forwarder makes its per-session sockets; the
// relay ports the game server saw them from.
std::map<std::string, std::uint64_t> warm_up(std::vector<LoadSession>& sessions, int game_fd) {
  Counter game_sink({game_fd});
  game_sink.track_sources(true);
  // A forwarder still busy with the backlog of the previous measurement may take a while to
  // get to them.
  for (int rep = 0; rep < 40 && (rep < 3 || game_sink.sources().size() < sessions.size()); ++rep) {
    for (auto& s : sessions) s.socket->send_to(kRelayBind, s.packet());
    std::this_thread::sleep_for(50ms);
  }
  auto ports = game_sink.sources();
  if (ports.size() != sessions.size()) {
    std::fprintf(stderr, "warning: the game server saw %zu relay ports for %zu sessions\n", ports.size(), sessions.size());
  }
  return ports;
}

// Up: clients to the game server, whose socket is left unread.
Rate measure_up(Bench& b, pid_t forwarder, std::vector<LoadSession>& sessions, std::map<std::string, std::uint64_t>* ports) {
  testing::UdpSocket game_socket(kGameAddr, b.game_ns);
  auto seen = warm_up(sessions, game_socket.fd());
  if (ports) *ports = std::move(seen);
  std::vector<Stream> streams;
  for (auto& s : sessions) {
    streams.push_back({.fd = s.socket->fd(), .to = sockaddr_of(kRelayBind), .key = &s.key, .id = s.id, .seq = s.next_seq});
  }
  const Rate r = measure(streams, b.game_ns, forwarder);
  for (std::size_t i = 0; i < sessions.size(); ++i) sessions[i].next_seq = streams[i].seq;
  for (auto& s : sessions) s.socket->drain(50ms);
  return r;
}

// Both directions through whatever forwarder listens on the relay address now.
void measure_forwarder(Bench& b, pid_t forwarder, std::vector<LoadSession>& sessions, DirectionRates& out) {
  std::map<std::string, std::uint64_t> relay_ports;
  out.up.push_back(measure_up(b, forwarder, sessions, &relay_ports));
  auto game_socket = std::make_unique<testing::UdpSocket>(kGameAddr, b.game_ns);
  // Down: the game server answers every session's relay port; the clients do not read.
  std::vector<Stream> streams;
  for (const auto& [port, n] : relay_ports) {
    (void)n;
    streams.push_back({.fd = game_socket->fd(), .to = sockaddr_of(port), .len = kPayload});
  }
  out.down.push_back(measure(streams, b.client_ns, forwarder));
  std::this_thread::sleep_for(100ms);
  for (auto& s : sessions) s.socket->drain(5ms);
}

// Scrapes the relay's metrics endpoint once a second from the relay's host, as a Prometheus
// server beside it would; counts complete answers.
class Scraper {
 public:
  explicit Scraper(std::string ns) : ns_(std::move(ns)), thread_([this] { testing::run_in_netns(ns_, [this] { run(); }); }) {}
  ~Scraper() {
    stop_ = true;
    thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }
  // The samples of the last complete scrape, without the HELP and TYPE lines.
  std::string last_samples() const {
    std::lock_guard g(mutex_);
    return last_;
  }

 private:
  bool scrape_once() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const auto to = sockaddr_of(kMetricsBind);
    std::string reply;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n";
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[16384];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(fd);
    if (!reply.starts_with("HTTP/1.1 200 ") || reply.find("kestrune_relay_datagrams_total{") == std::string::npos) {
      return false;
    }
    std::istringstream body(reply.substr(reply.find("\r\n\r\n") + 4));
    std::string samples;
    for (std::string line; std::getline(body, line);) {
      if (!line.starts_with("#")) samples += "    " + line + "\n";
    }
    std::lock_guard g(mutex_);
    last_ = std::move(samples);
    return true;
  }
  void run() {
    while (!stop_) {
      (scrape_once() ? answered_ : failed_) += 1;
      for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(50ms);
    }
  }
  std::string ns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  mutable std::mutex mutex_;
  std::string last_;
  std::thread thread_;
};

// The core's own cost, without the admission limits that a real relay puts in front of it.
relay::ForwarderLimits unmetered() {
  relay::ForwarderLimits l;
  l.max_sessions = 1'000'000;
  l.handshakes_per_source = {1e9, 1e9};
  l.handshakes_per_relay = {1e9, 1e9};
  return l;
}

// Handshakes/s of the socket-free core on this thread.
double core_handshake_rate() {
  const auto keys = proto::generate_static_keypair();
  auto table = std::make_shared<relay::SessionTable>();
  relay::ForwarderCore core(table, relay::ForwarderKeys{keys.secret, proto::generate_static_keypair().secret, std::nullopt},
                            60s, unmetered());
  constexpr std::size_t kN = 4000;
  std::vector<Bytes> inits(kN, Bytes(proto::kHandshakeLen));
  for (std::size_t i = 0; i < kN; ++i) proto::begin_handshake(keys.public_key, static_cast<std::uint32_t>(i + 1), inits[i]);
  relay::DatagramActions out;
  const auto from = base::SocketAddress::v4({198, 18, 0, 2}, 5000);
  const auto t0 = Clock::now();
  for (const auto& init : inits) core.handle_datagram(init, from, relay::Now::current(), out);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(kN) / secs;
}

// Data packets/s of the core's client path alone (verify, window, parity store, target).
double core_data_rate() {
  const auto keys = proto::generate_static_keypair();
  auto table = std::make_shared<relay::SessionTable>();
  relay::ForwarderCore core(table, relay::ForwarderKeys{keys.secret, proto::generate_static_keypair().secret, std::nullopt},
                            60s, unmetered());
  proto::Key session_key{};
  session_key.fill(3);
  table->locked([&](relay::SessionTable::Map& m) { m.try_emplace(1, 1, Clock::now()).first->second.key = session_key; });
  // Tagged in advance so only the relay's side is timed.
  constexpr std::size_t kN = 100'000;
  Bytes packets(kN * kPacket);
  const auto game = base::parse_socket_address(kGameAddr);
  for (std::size_t i = 0; i < kN; ++i) {
    proto::encode_packet(session_key, 1, i + 1, 0, 0, game, Bytes(kPayload, 0x47), std::span(packets).subspan(i * kPacket, kPacket));
  }
  relay::DatagramActions out;
  const auto from = base::SocketAddress::v4({198, 18, 0, 2}, 5000);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kN; ++i) {
    core.handle_datagram(std::span(packets).subspan(i * kPacket, kPacket), from, relay::Now::current(), out);
  }
  return static_cast<double>(kN) / std::chrono::duration<double>(Clock::now() - t0).count();
}

int run() {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  pin_to_cpu(0);  // load generators and counters; the forwarders get CPU 1 (and CPU 0 too when on two)

  const double core_handshakes = core_handshake_rate();
  std::printf("core, one thread: %.0f handshakes/s, %.0f data packets/s (1200-byte payloads)\n", core_handshakes,
              core_data_rate());

  Bench b;
  b.relay_cpus = cpus > 1 ? "1" : "0";
  const std::string two_cpus = cpus > 1 ? "0,1" : "0";
  if (cpus < 2) std::printf("only one CPU here: the two-CPU figures below use that one\n");
  b.add_client_addresses(std::max(kManyClients, kHandshakeSources));
  DirectionRates relay_rates, scraped_rates, bare_rates;
  std::vector<Rate> bare_many, relay_one_cpu, relay_two_cpus;
  int scrapes = 0, failed_scrapes = 0;
  std::string sample_scrape;
  std::vector<LoadSession> sessions(kSessions);
  for (std::size_t i = 0; i < kSessions; ++i) {
    sessions[i].socket = std::make_unique<testing::UdpSocket>("198.18.1.1:0", b.client_ns);
    sessions[i].id = static_cast<std::uint32_t>(0x1000 + i);
  }
  std::vector<LoadSession> many(kManyClients);
  for (std::size_t i = 0; i < kManyClients; ++i) {
    many[i].socket = std::make_unique<testing::UdpSocket>(b.client_address(i) + ":0", b.client_ns);
    many[i].id = static_cast<std::uint32_t>(0x2000 + i);
  }

  // Starts a relay, opens `load`'s sessions, runs `body`, stops the relay.
  const auto with_relay = [&](const std::string& relay_cpus, bool metrics, std::vector<LoadSession>& load,
                              const auto& body) {
    auto relay = b.start_relay(relay_cpus, metrics);
    const auto pub = relay_public(b.dir / "server.key");
    for (auto& s : load) {
      if (!handshake(s, pub)) {
        throw std::runtime_error("handshake failed: " + relay->output());
      }
      s.next_seq = 1;
    }
    body(*relay);
    relay->send_signal(SIGINT);
    relay->wait_exit(5s);
  };

  for (int round = 0; round < kRounds; ++round) {
    {
      auto bare = b.start_bare(self);
      measure_forwarder(b, bare->pid(), sessions, bare_rates);
      bare_many.push_back(measure_up(b, bare->pid(), many, nullptr));
    }
    with_relay(b.relay_cpus, false, sessions,
               [&](testing::ChildProcess& r) { measure_forwarder(b, r.pid(), sessions, relay_rates); });
    with_relay(b.relay_cpus, true, sessions, [&](testing::ChildProcess& r) {
      Scraper scraper(b.relay_ns);
      measure_forwarder(b, r.pid(), sessions, scraped_rates);
      scrapes += scraper.answered();
      failed_scrapes += scraper.failed();
      sample_scrape = scraper.last_samples();
    });
    with_relay(b.relay_cpus, false, many,
               [&](testing::ChildProcess& r) { relay_one_cpu.push_back(measure_up(b, r.pid(), many, nullptr)); });
    with_relay(two_cpus, false, many,
               [&](testing::ChildProcess& r) { relay_two_cpus.push_back(measure_up(b, r.pid(), many, nullptr)); });

    auto line = [](const char* what, const Rate& r, const Rate& bare) {
      std::printf("  %s: relay %.0f/s of %.0f offered, %.0f per CPU-second; bare %.0f/s of %.0f, %.0f per CPU-second\n",
                  what, r.delivered, r.offered, r.per_cpu_second, bare.delivered, bare.offered, bare.per_cpu_second);
    };
    std::printf("round %d (datagrams delivered)\n", round + 1);
    line("client->game", relay_rates.up.back(), bare_rates.up.back());
    line("game->client", relay_rates.down.back(), bare_rates.down.back());
    line("client->game, scraped every second", scraped_rates.up.back(), bare_rates.up.back());
    line("game->client, scraped every second", scraped_rates.down.back(), bare_rates.down.back());
    std::printf("  client->game at saturation, %zu clients: relay on 1 CPU %.0f/s (%.2f CPU-s/s), on 2 CPUs %.0f/s "
                "(%.2f CPU-s/s); bare on 1 CPU %.0f/s, %.0f per CPU-second\n",
                kManyClients, relay_one_cpu.back().delivered, relay_one_cpu.back().delivered / relay_one_cpu.back().per_cpu_second,
                relay_two_cpus.back().delivered, relay_two_cpus.back().delivered / relay_two_cpus.back().per_cpu_second,
                bare_many.back().delivered, bare_many.back().per_cpu_second);
    std::fflush(stdout);
  }
  auto med = [](const std::vector<Rate>& v, double Rate::*field) {
    std::vector<double> x;
    for (const auto& r : v) x.push_back(r.*field);
    return median(x);
  };
  auto ratio = [&](const std::vector<Rate>& relay, const std::vector<Rate>& bare, double Rate::*field) {
    return med(relay, field) / med(bare, field);
  };
  std::printf("forwarding ratio relay / bare, datagrams per CPU-second of one core (medians of %d): client->game %.2f, "
              "game->client %.2f\n",
              kRounds, ratio(relay_rates.up, bare_rates.up, &Rate::per_cpu_second),
              ratio(relay_rates.down, bare_rates.down, &Rate::per_cpu_second));
  std::printf("  (raw delivered rates, load-generator bound on a shared machine: client->game %.2f, game->client %.2f)\n",
              ratio(relay_rates.up, bare_rates.up, &Rate::delivered), ratio(relay_rates.down, bare_rates.down, &Rate::delivered));
  std::printf("forwarding ratio with a metrics scrape every second (%d scrapes answered, %d failed): client->game %.2f, "
              "game->client %.2f (without: %.2f, %.2f)\n",
              scrapes, failed_scrapes, ratio(scraped_rates.up, bare_rates.up, &Rate::per_cpu_second),
              ratio(scraped_rates.down, bare_rates.down, &Rate::per_cpu_second),
              ratio(relay_rates.up, bare_rates.up, &Rate::per_cpu_second),
              ratio(relay_rates.down, bare_rates.down, &Rate::per_cpu_second));
  std::printf("  the last scrape of the last scraped run (samples only):\n%s", sample_scrape.c_str());
  std::printf("client->game at saturation, %zu clients at %zu addresses, sent back to back (the one load of this "
              "benchmark that is not game-paced; medians of %d):\n",
              kManyClients, kManyClients, kRounds);
  std::printf("  relay on 1 CPU %.0f/s, on 2 CPUs %.0f/s: 2 CPUs / 1 CPU = %.2f\n", med(relay_one_cpu, &Rate::delivered),
              med(relay_two_cpus, &Rate::delivered), ratio(relay_two_cpus, relay_one_cpu, &Rate::delivered));
  std::printf("  per CPU-second: relay on 1 CPU %.0f, on 2 CPUs %.0f, bare %.0f; relay / bare = %.2f on 1 CPU, %.2f on "
              "2 CPUs\n",
              med(relay_one_cpu, &Rate::per_cpu_second), med(relay_two_cpus, &Rate::per_cpu_second),
              med(bare_many, &Rate::per_cpu_second), ratio(relay_one_cpu, bare_many, &Rate::per_cpu_second),
              ratio(relay_two_cpus, bare_many, &Rate::per_cpu_second));
  std::printf("  (the load generator shares CPU 0 with the second worker: on a machine of two CPUs the raw 2-CPU rate "
              "is bounded by it; CPU-seconds per second the relay used tell how far it scaled)\n");
  std::printf("  relay CPU-seconds per second: %.2f on 1 CPU, %.2f on 2 CPUs\n",
              med(relay_one_cpu, &Rate::delivered) / med(relay_one_cpu, &Rate::per_cpu_second),
              med(relay_two_cpus, &Rate::delivered) / med(relay_two_cpus, &Rate::per_cpu_second));
  std::fflush(stdout);

  // Handshakes over the topology, within the relay's admission budget, then what the sessions
  // they leave behind cost.
  {
    auto relay = b.start_relay(b.relay_cpus);
    const auto pub = relay_public(b.dir / "server.key");
    std::vector<std::unique_ptr<testing::UdpSocket>> sources;
    for (std::size_t i = 0; i < kHandshakeSources; ++i) {
      sources.push_back(std::make_unique<testing::UdpSocket>(b.client_address(i) + ":0", b.client_ns));
    }
    constexpr std::size_t kN = kHandshakes;
    constexpr std::size_t kActive = 200;
    std::vector<Bytes> inits(kN, Bytes(proto::kHandshakeLen));
    std::vector<std::optional<proto::HandshakeInitiator>> initiators(kActive);
    for (std::size_t i = 0; i < kN; ++i) {
      auto init = proto::begin_handshake(pub, static_cast<std::uint32_t>(i + 1), inits[i]);
      if (i < kActive) initiators[i].emplace(std::move(*init));
    }
    std::this_thread::sleep_for(200ms);
    const long rss0 = rss_kib(relay->pid());
    std::vector<proto::Key> keys(kActive);
    std::vector<bool> done(kN, false);
    std::size_t answered = 0;
    std::vector<pollfd> pfds;
    for (const auto& s : sources) pfds.push_back({s->fd(), POLLIN, 0});
    const auto send_init = [&](std::size_t i) {
      const auto to = sockaddr_of(kRelayBind);
      sendto(sources[i % kHandshakeSources]->fd(), inits[i].data(), inits[i].size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    constexpr std::size_t kWave = 128;
    const double cpu0 = cpu_seconds(relay->pid());
    const auto t0 = Clock::now();
    for (std::size_t first = 0; first < kN; first += kWave) {
      const std::size_t last = std::min(kN, first + kWave);
      // Unanswered ones are sent again (a repeat gets the cached answer, without a second agreement).
      for (int attempt = 0; attempt < 5; ++attempt) {
        std::size_t open = 0;
        for (std::size_t i = first; i < last; ++i) {
          if (!done[i]) {
            send_init(i);
            ++open;
          }
        }
        while (open > 0 && poll(pfds.data(), pfds.size(), 300) > 0) {
          for (auto& p : pfds) {
            if (!(p.revents & POLLIN)) continue;
            std::array<std::uint8_t, 256> buf{};
            for (ssize_t n; (n = recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 8;) {
              const auto id = base::load_be32(buf.data() + 4);
              if (id < 1 || id > kN || done[id - 1]) continue;
              done[id - 1] = true;
              ++answered;
              --open;
              if (id <= kActive) {
                if (auto k = proto::finish_handshake(*initiators[id - 1], std::span(buf.data(), static_cast<std::size_t>(n)))) {
                  keys[id - 1] = *k;
                }
              }
            }
          }
        }
        if (open == 0) break;
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds(relay->pid()) - cpu0;
    std::this_thread::sleep_for(300ms);
    const long rss1 = rss_kib(relay->pid());
    std::printf("handshakes: core %.0f/s on one thread; program %.0f/s over the topology (%zu of %zu answered, from %zu "
                "source addresses, within its admission burst of 1000), %.0f per CPU-second of the relay\n",
                core_handshakes, static_cast<double>(answered) / secs, answered, kN, kHandshakeSources,
                static_cast<double>(answered) / std::max(cpu, 1e-3));
    std::printf("memory per idle session: %.0f bytes (RSS %ld -> %ld KiB for %zu sessions)\n",
                static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(answered), rss0, rss1, answered);
    std::fflush(stdout);

    testing::UdpSocket client("198.18.1.1:0", b.client_ns);
    testing::UdpSocket game(kGameAddr, b.game_ns);
    Counter echo({game.fd()});
    echo.set_echo(true);
    const auto target = base::parse_socket_address(kGameAddr);
    const Bytes payload(kPayload, 0x41);
    auto drive = [&](std::uint64_t first_seq, std::uint64_t last_seq) {
      for (std::uint64_t seq = first_seq; seq <= last_seq; ++seq) {
        for (std::size_t i = 0; i < kActive; ++i) {
          const auto p = [&] {
            Bytes out(kPacket);
            proto::encode_packet(keys[i], static_cast<std::uint32_t>(i + 1), seq, 0, 0, target, payload, out);
            return out;
          }();
          client.send_to(kRelayBind, p);
        }
        client.drain(1ms);
        for (auto& s : sources) s->drain(0ms);
        std::this_thread::sleep_for(2ms);
      }
      std::this_thread::sleep_for(300ms);
      client.drain(50ms);
      for (auto& s : sources) s->drain(0ms);
    };
    drive(1, 4);
    const long rss2 = rss_kib(relay->pid());
    drive(5, 300);
    const long rss3 = rss_kib(relay->pid());
    std::printf("memory per active session: %.0f bytes after 4 datagrams each way, %.0f bytes once its parity store "
                "is full (300 each way; %zu sessions)\n",
                static_cast<double>(rss2 - rss1) * 1024.0 / kActive, static_cast<double>(rss3 - rss1) * 1024.0 / kActive,
                kActive);
    relay->send_signal(SIGINT);
    relay->wait_exit(5s);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::testing::clean_up_on_signals();
  if (argc == 4 && std::string(argv[1]) == "--bare") return run_bare(argv[2], argv[3]);
  if (auto reason = testing::netns_unavailable_reason()) {
    std::printf("relay benchmark SKIPPED: %s\n", reason->c_str());
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  // Caught here, so that the namespaces and programs are removed on the way out.
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay benchmark failed: %s\n", e.what());
    return 1;
  }
}
