#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/profile.h"
#include "desktop/api.h"
#include "desktop/assets.h"
#include "desktop/catalogue.h"
#include "desktop/http_server.h"
#include "desktop/tests/scripted_daemon.h"

namespace kestrune::desktop {
namespace {

using testing::ScriptedDaemon;

// A failed connect is recorded as a test failure, but the descriptor is still returned to the
// caller.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// Everything until the server closes (a generous bound catches a server that never does), then
// closes the socket.
std::string read_until_closed(int fd) {
  // Ten seconds of SO_RCVTIMEO makes read return -1 instead of blocking forever, and the EXPECT
  // below then reports that as a failure.
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  // Zero means the peer closed in order. A negative value means the receive timeout fired or the
  // read failed.
  EXPECT_EQ(n, 0) << "the server did not close the connection";
  ::close(fd);
  return out;
}

// Sends (the rest of) a request on a connected socket, half-closes and reads the response.
std::string exchange_on(int fd, const std::string& request) {
  // off counts the bytes the kernel has taken so far, because send may accept only part of the
  // buffer.
  std::size_t off = 0;
  while (off < request.size()) {
    // A server that refuses a long head may stop reading before all of it is sent.
    const auto n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // A refused or reset connection ends the loop without failing the test, so whatever the server
    // did send can still be read.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  return read_until_closed(fd);
}

// Sends raw bytes, half-closes, and reads the response until the server closes.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  return exchange_on(connect_to(port), request);
}

// The body starts after the first blank line. A response without one, an empty response included,
// yields an empty string, and json_body then throws when it parses it.
std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

nlohmann::json json_body(const std::string& response) { return nlohmann::json::parse(body_of(response)); }

// Fixture that owns the server under test. SetUp builds the context and starts one server plus the
// thread that runs io_. Tests may start more servers on the same io_ while that thread runs.
class HttpApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable, and the
    // directory name is read back from it.
    char templ[] = "/tmp/desktopcore-api-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    // An empty proc tree for the GameRegistry: no game runs until add_game_process writes one.
    std::filesystem::create_directories(dir_ / "proc");
    socket_path_ = dir_ / "kestrune.sock";

    // Both flags start true. Tests check detection_enabled afterwards to prove that a refused
    // request changed nothing.
    context_.shared.running = std::make_shared<std::atomic<bool>>(true);
    context_.shared.detection_enabled = std::make_shared<std::atomic<bool>>(true);
    context_.shared.games = std::make_shared<GameRegistry>(
        GameRegistryOptions{.catalogue_path = dir_ / "games.json", .proc_root = dir_ / "proc"});
    context_.shared.metrics = std::make_shared<MetricsStore>();
    context_.shared.socket_path = socket_path_;
    // No test creates this path, so the system socket is absent throughout.
    context_.system_socket_path = dir_ / "no-system.sock";
    // Counts prober starts instead of starting one, so DetectionSwitchStartsAProberWhenEnabled can
    // check how often enabling asked for one.
    context_.start_prober = [this] { ++probers_started_; };

    // start_server only queues the coroutine on io_. It begins accepting once the thread below
    // calls io_.run.
    port_ = start_server({});
    // context_.port takes the bound port, which the Host header built by host() also names.
    context_.port = port_;
    thread_ = std::thread([this] { io_.run(); });
  }

  // Another server on the same context, answering like the first; its port.
  std::uint16_t start_server(HttpServerOptions options) {
    // Port 0 lets the kernel pick a free port. local_endpoint is read before the acceptor is moved
    // into the coroutine, because afterwards it is gone.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // Every server spawned here shares context_, so state changed through one is seen by all. Only
    // the options (timeout, waiting cap, peer filter) differ.
    asio::co_spawn(io_,
                   serve_http(std::move(acceptor), context_.shared.running,
                              [this](std::string r) { return respond(context_, std::move(r)); }, std::move(options)),
                   asio::detached);
    return port;
  }
  void TearDown() override {
    // Stopping first lets join return. The temporary tree is removed only after no handler can
    // still read it.
    io_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  // Fakes a process in the proc tree: comm holds the name, and stat has the form "pid (comm) state
  // ppid ...". The parent given here is what marks a launcher's child. Example:
  // add_game_process(101, "arena", 100) writes "101 (arena) S 100 101 ...".
  void add_game_process(int pid, const std::string& comm, int parent = 1) {
    std::filesystem::create_directories(dir_ / "proc" / std::to_string(pid));
    std::ofstream(dir_ / "proc" / std::to_string(pid) / "comm") << comm << "\n";
    std::ofstream(dir_ / "proc" / std::to_string(pid) / "stat")
        << pid << " (" << comm << ") S " << parent << " " << pid << " 0 0 -1 4194560\n";
  }
  // A Host header naming the server's own loopback address and port. get and post add it to every
  // request.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string get(const std::string& target) { return http_exchange(port_, "GET " + target + " HTTP/1.1\r\n" + host() + "\r\n"); }
  // Extra headers go after Host and before the blank line that ends the head. No body is sent, so
  // parameters come from the query or from a header.
  std::string post(const std::string& target, const std::string& headers = "") {
    return http_exchange(port_, "POST " + target + " HTTP/1.1\r\n" + host() + headers + "\r\n");
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_path_;
  ApiContext context_;
  // Atomic because the prober callback runs on the io_context thread while the test reads the
  // count.
  std::atomic<int> probers_started_{0};
  asio::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Each request is compared with the exact bytes of a whole response, so the status line, headers
// and body all count.
TEST_F(HttpApi, RoutesAndResponsesOnTheWire) {
  const std::string page(find_asset("index.html")->text());
  const std::string not_found(kNotFoundResponse);
  struct Case {
    std::string request;
    std::string response;
  };
  // / and /index.html get the page. Other paths, a request line without an HTTP version and
  // unfinished heads get not-found. A POST without any Host still reaches the API.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", response(BodyKind::Page, page)},
      {"GET /index.html HTTP/1.1\r\n\r\n", response(BodyKind::Page, page)},
      {"GET /foo HTTP/1.1\r\n\r\n", not_found},
      {"GET /\r\n\r\n", not_found},
      {"GET /", not_found},
      {"x", not_found},
      {"POST /api/games/accept HTTP/1.1\r\n\r\n", std::string(kOkResponse)},
  };
  for (const auto& c : cases) EXPECT_EQ(http_exchange(port_, c.request), c.response) << c.request;
  // A connection closed without a request gets no response at all.
  EXPECT_EQ(http_exchange(port_, ""), "");
}

TEST_F(HttpApi, TheWholeHeadIsJudged) {
  // 2100 bytes of padding keep the head within kMaxRequestBytes, since these requests are expected
  // to get 403 rather than 431.
  const std::string pad(2100, 'a');
  const std::string forbidden(kForbiddenResponse);
  // A long request line once pushed Host and Origin out of the part that was looked at.
  EXPECT_EQ(http_exchange(port_, "POST /api/detection?enabled=false&pad=" + pad + " HTTP/1.1\r\n" + host() +
                                     "Origin: https://evil.example\r\n\r\n"),
            forbidden);
  // The same holds for Host: a foreign host name with the right port is refused even behind a long
  // request line.
  EXPECT_EQ(http_exchange(port_, "GET /api/status?pad=" + pad + " HTTP/1.1\r\nHost: rebind.evil.example:" +
                                     std::to_string(port_) + "\r\n\r\n"),
            forbidden);
  // The first refused request asked to disable detection. The flag stays true only because it was
  // refused.
  EXPECT_TRUE(context_.shared.detection_enabled->load()) << "a refused request changed state";

  // A head that arrives in pieces is judged once it is whole.
  const int fd = connect_to(port_);
  const std::string line = "POST /api/detection?enabled=false HTTP/1.1\r\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The pause gives the server time to read the request line alone. The 403 then shows that the
  // server waited for the blank line instead of acting on the first piece.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(exchange_on(fd, "Origin: https://evil.example\r\n\r\n"), forbidden);
  EXPECT_TRUE(context_.shared.detection_enabled->load());

  // Parameters are still taken from anywhere in the request, a body sent apart included.
  const std::string body = "enabled=false";
  const int second = connect_to(port_);
  const std::string head = "POST /api/detection HTTP/1.1\r\nX-Pad: " + pad + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // Content-Length is 13, the length of "enabled=false", so the request is complete once those
  // bytes arrive after the pause.
  ASSERT_EQ(::write(second, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The reply reports detection off, so the parameter was read from the separately sent body.
  EXPECT_EQ(json_body(exchange_on(second, body))["detection_enabled"], false);
}

TEST_F(HttpApi, OversizedHeadGets431AndClose) {
  const std::string too_large(kHeadTooLargeResponse);
  // Builds a request whose head, blank line included, is exactly head_size bytes. The pad fills
  // whatever the fixed start and the final four bytes "\r\n\r\n" leave.
  const auto request = [&](std::size_t head_size) {
    const std::string start = "GET /api/status HTTP/1.1\r\n" + host() + "X-Pad: ";
    return start + std::string(head_size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // A head one byte over the limit, and one of 64 KiB, are both refused with 431 and a close.
  EXPECT_EQ(http_exchange(port_, request(kMaxRequestBytes + 1)), too_large);
  EXPECT_EQ(http_exchange(port_, request(64 * 1024)), too_large);
  // No end of the head at all.
  EXPECT_EQ(http_exchange(port_, "GET /api/status?" + std::string(kMaxRequestBytes + 10, 'a')), too_large);
  // A head of exactly kMaxRequestBytes is still served, so the limit is inclusive.
  EXPECT_TRUE(http_exchange(port_, request(kMaxRequestBytes)).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpApi, SlowOrIdleConnectionsAreClosed) {
  // A 200 ms timeout on a separate server lets the test wait out a slow client quickly.
  const auto port = start_server({.timeout = std::chrono::milliseconds(200)});
  // Never finishes its head: closed without an answer, and the part that came changes nothing.
  const int slow = connect_to(port);
  const std::string part = "POST /api/detection?enabled=false HTTP/1.1\r\n";
  ASSERT_EQ(::write(slow, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // The server closes after the timeout without sending a single byte.
  EXPECT_EQ(read_until_closed(slow), "");
  EXPECT_TRUE(context_.shared.detection_enabled->load());

  // Beyond the cap, the connection that has waited longest gives way; the page is answered.
  const auto capped = start_server({.timeout = std::chrono::minutes(5), .max_waiting = 4});
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connect_to(capped));
  const auto status = json_body(http_exchange(capped, "GET /api/status HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(status["detection_enabled"], true);
  EXPECT_EQ(status["tunnel_up"], false);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(read_until_closed(idle[static_cast<std::size_t>(i)]), "") << i;
  // The newest still wait for their request, and are answered when it comes.
  EXPECT_TRUE(exchange_on(idle.back(), "GET /manifest.json HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  // Indices 16 to 18 are closed here. Index 19 was already closed by exchange_on.
  for (int i = 16; i < 19; ++i) ::close(idle[static_cast<std::size_t>(i)]);
}

TEST_F(HttpApi, PeersOfOtherUsersGetForbidden) {
  // The socket table names the owner of each peer's socket; own user 1000, besides root.
  const auto port = start_server({.peers = PeerFilter{.proc_root = dir_, .own_uid = 1000}});
  std::filesystem::create_directories(dir_ / "net");
  struct Case {
    std::optional<uid_t> owner;  // none: the peer's socket is not in the table
    bool answered;
  };
  // Owners 1000 and 0 are answered. Owner 1001 and a peer that is missing from the table are
  // refused.
  const Case cases[] = {{1000, true}, {0, true}, {1001, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // Bound first, so the table can name the peer's port before the server looks it up.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    // getsockname reads the port that bind chose, and the table rows are written with it.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    // The table is rewritten for each case and starts with the header line the kernel prints.
    std::ofstream table(dir_ / "net" / "tcp");
    table << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // A decoy row on the next port up is owned by 1000. In the 1001 and missing cases it must not
    // grant access, so the filter has to match the exact peer port.
    table << fmt::format("   0: 0100007F:{:04X} 0100007F:{:04X} 01 00000000:00000000 00:00000000 00000000  {:>5}  0 1 1\n",
                         ntohs(addr.sin_port) + 1, port, 1000);
    // The peer's own row appears only when the case has an owner. Its local port is the client's
    // and its remote port is the server's.
    if (c.owner) {
      table << fmt::format("   1: 0100007F:{:04X} 0100007F:{:04X} 01 00000000:00000000 00:00000000 00000000  {:>5}  0 2 1\n",
                           ntohs(addr.sin_port), port, *c.owner);
    }
    table.close();
    addr.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto reply = exchange_on(fd, "POST /api/detection?enabled=false HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply == kForbiddenResponse, !c.answered) << reply;
    // exchange(true) reads whether the request switched detection off and also restores the flag
    // for the next case. It is false exactly when the request was answered.
    EXPECT_EQ(context_.shared.detection_enabled->exchange(true), !c.answered);
  }
}

TEST_F(HttpApi, ForeignHostAndOriginGetForbidden) {
  const std::string forbidden(kForbiddenResponse);
  // An Origin naming this server's own loopback address and port is accepted, unlike a foreign
  // one.
  const std::string own_origin = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(http_exchange(port_, "GET /api/status HTTP/1.1\r\nHost: rebind.evil.example:" + std::to_string(port_) + "\r\n\r\n"),
            forbidden);
  EXPECT_EQ(post("/api/detection?enabled=false", "Origin: https://evil.example\r\n"), forbidden);
  EXPECT_TRUE(context_.shared.detection_enabled->load()) << "a refused request changed state";
  EXPECT_EQ(json_body(post("/api/detection?enabled=false", own_origin))["detection_enabled"], false);
  // No process runs, so the game list is empty.
  EXPECT_EQ(body_of(get("/api/games")), "[]");
  // curl without any Host header still works.
  EXPECT_EQ(json_body(http_exchange(port_, "POST /api/detection?enabled=true HTTP/1.1\r\n\r\n"))["status"], "ok");
}

TEST_F(HttpApi, DetectionSwitchStartsAProberWhenEnabled) {
  // A running cs2 process, so /api/games has something to list once detection is on.
  add_game_process(4242, "cs2");
  // Already on: switching it on again starts nothing (probers never end).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body_of(post("/api/detection?enabled=true")), R"({"detection_enabled":true,"status":"ok"})");
  EXPECT_EQ(probers_started_, 0);

  // The parameter is also found on a header line: X-Note carries enabled=false and switches
  // detection off.
  const auto off = post("/api/detection", "X-Note: enabled=false\r\n");
  EXPECT_EQ(off, response(BodyKind::JsonB, R"({"detection_enabled":false,"status":"ok"})"));
  EXPECT_FALSE(context_.shared.detection_enabled->load());
  // With detection off the game list is empty, even though cs2 is running.
  EXPECT_EQ(get("/api/games"), response(BodyKind::JsonA, "[]"));
  EXPECT_EQ(probers_started_, 0);

  EXPECT_EQ(body_of(post("/api/detection?enabled=true")), R"({"detection_enabled":true,"status":"ok"})");
  EXPECT_EQ(body_of(post("/api/detection")), R"({"detection_enabled":true,"status":"ok"})");
  // Only the switch from off to on started a prober, and only once. The POST without a parameter
  // left the flag as it was and started none.
  EXPECT_EQ(probers_started_, 1);
  // ordered_json keeps members in the order sent, so the member list below checks their order as
  // well as their names.
  const auto games = nlohmann::ordered_json::parse(body_of(get("/api/games")));
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0]["id"], "cs2");
  EXPECT_EQ(games[0]["pid"], 4242);
  std::vector<std::string> members;
  for (const auto& [name, value] : games[0].items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "pid", "enabled", "pending_prompt", "original_ping",
                                               "optimized_ping", "gain_percent", "packet_loss", "jitter_ms",
                                               "server_ip"}));
}

TEST_F(HttpApi, GameChoicesTakeTheIdLiterally) {
  // Started by a launcher, so each is a game waiting for the player's answer.
  add_game_process(100, "steam");
  add_game_process(101, "a%20b", 100);
  add_game_process(102, "newgame", 100);
  add_game_process(103, "spam", 100);
  // A snapshot of the choices. accept and ignore without an id must answer ok and leave it
  // unchanged.
  const GameChoices before = context_.shared.games->choices();
  EXPECT_EQ(post("/api/games/accept"), std::string(kOkResponse));
  EXPECT_EQ(post("/api/games/ignore"), std::string(kOkResponse));
  EXPECT_EQ(context_.shared.games->choices(), before);

  // The id is taken as sent: "a%20b" is stored with its percent escape and is never decoded to a
  // space.
  EXPECT_EQ(post("/api/games/toggle?id=a%20b"), std::string(kOkResponse));
  // Extra parameters after id do not stop the id from being accepted.
  EXPECT_EQ(post("/api/games/accept?id=newgame&x=1"), std::string(kOkResponse));
  EXPECT_EQ(post("/api/games/ignore?id=spam"), std::string(kOkResponse));
  const GameChoices after = context_.shared.games->choices();
  // Either set counts for "a%20b". What matters is that the literal id was recorded.
  EXPECT_TRUE(after.disabled.contains("a%20b") || after.accepted.contains("a%20b"));
  EXPECT_FALSE(after.disabled.contains("a b"));
  EXPECT_TRUE(after.accepted.contains("newgame"));
  EXPECT_TRUE(after.ignored.contains("spam"));
}

TEST_F(HttpApi, UnknownIdsStayOutOfTheCatalogue) {
  // Each choice of a new id once grew the file, written to the disk every time.
  for (int i = 0; i < 20; ++i) {
    for (const char* route : {"accept", "ignore", "toggle"}) {
      EXPECT_EQ(post(fmt::format("/api/games/{}?id=junk{}", route, i)), std::string(kOkResponse));
    }
  }
  EXPECT_EQ(context_.shared.games->choices(), GameChoices{});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "games.json"));

  // A known game need not run; an id of the catalogue stays reachable after its game has ended.
  EXPECT_EQ(post("/api/games/toggle?id=dota2"), std::string(kOkResponse));
  add_game_process(100, "steam");
  add_game_process(101, "arena", 100);
  EXPECT_EQ(post("/api/games/accept?id=arena"), std::string(kOkResponse));
  // The arena process ends, yet the toggle below is still recorded.
  std::filesystem::remove_all(dir_ / "proc" / "101");
  EXPECT_EQ(post("/api/games/toggle?id=arena"), std::string(kOkResponse));
  // arena was accepted while it ran and toggled after it ended. dota2 was only toggled. Both are
  // read back from games.json.
  EXPECT_EQ(read_catalogue(dir_ / "games.json"), (GameChoices{{"arena"}, {}, {"arena", "dota2"}}));
}

TEST_F(HttpApi, DaemonRoutesWithoutADaemon) {
  // socket_path_ is never created here, so connecting fails and the error carries the system's
  // message for a missing file.
  const std::string refused_prefix = "Daemon socket error (" + socket_path_.string() + "): ";
  EXPECT_EQ(get("/api/daemon"),
            response(BodyKind::JsonB, nlohmann::json{{"connected", false}, {"socket", socket_path_.string()}}.dump()));

  const auto dns = post("/api/dns?enabled=true");
  // The head must be that of a JsonB response for the body's exact length.
  EXPECT_TRUE(dns.starts_with(response_head(BodyKind::JsonB, body_of(dns).size()))) << dns;
  const auto dns_body = json_body(dns);
  EXPECT_EQ(dns_body["status"], "offline");
  EXPECT_EQ(dns_body["error"], refused_prefix + "No such file or directory");
  // Exactly two members: status and error.
  EXPECT_EQ(dns_body.size(), 2u);

  const auto egress = json_body(post("/api/switch_egress"));
  EXPECT_EQ(egress["status"], "error");
  EXPECT_EQ(egress["error"], refused_prefix + "No such file or directory");

  // A socket file nobody listens on: the path exists, the connection is refused.
  std::ofstream(socket_path_).put('x');
  const auto daemon = json_body(get("/api/daemon"));
  EXPECT_EQ(daemon["connected"], false);
  EXPECT_EQ(daemon["error"], refused_prefix + "Connection refused");
}

TEST_F(HttpApi, DaemonRepliesArePassedOnUnchanged) {
  // Members deliberately out of order: the reply line is handed on as it came.
  const std::string dns_reply = R"({"status":"error","dns_active":false,"message":"Falha ao ativar"})";
  const std::string status_reply = R"({"status":"ok","is_root":false,"dns_active":true,"optimization_active":false})";
  const std::string egress_reply = R"({"status":"ok","message":"B"})";
  // The scripted daemon records each request line and answers by its cmd. STATUS and any other
  // command get status_reply.
  ScriptedDaemon daemon(socket_path_, [&](const std::string& request) -> std::optional<std::string> {
    const auto cmd = nlohmann::json::parse(request)["cmd"];
    if (cmd == "SET_DNS") return dns_reply;
    if (cmd == "SWITCH_EGRESS") return egress_reply;
    return status_reply;
  });
  EXPECT_EQ(post("/api/dns?enabled=true"), response(BodyKind::JsonB, dns_reply));
  // enabled=false comes from a header, and the daemon receives "enabled":false.
  EXPECT_EQ(post("/api/dns", "X-Switch: enabled=false\r\n"), response(BodyKind::JsonB, dns_reply));
  EXPECT_EQ(get("/api/daemon"), response(BodyKind::JsonB, status_reply));
  // The path segment A and to=B are not passed on: SWITCH_EGRESS is sent with no other member.
  EXPECT_EQ(post("/api/switch_egress/A?to=B"), response(BodyKind::JsonB, egress_reply));
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"SET_DNS","enabled":true})",
                                                         R"({"cmd":"SET_DNS","enabled":false})",
                                                         R"({"cmd":"STATUS"})", R"({"cmd":"SWITCH_EGRESS"})"}));
}

TEST_F(HttpApi, StatusWithoutADaemonHasEveryMember) {
  const auto reply = get("/api/status");
  EXPECT_TRUE(reply.starts_with(response_head(BodyKind::JsonA, body_of(reply).size())));
  const auto body = body_of(reply);
  const auto status = nlohmann::json::parse(body);
  // dump() produces compact text with sorted keys, so equality shows the body was sent in that
  // form.
  EXPECT_EQ(status.dump(), body) << "not compact or members not key-sorted";
  const std::set<std::string> members = {
      "connected", "active_games", "lag_reduction", "relay_ping", "baseline_ping", "local_rtt_ms",
      "provider_rtt_ms", "ix_ptt_rtt_ms", "local_gw_ip", "provider_ip", "nameshield_ping", "packet_loss",
      "dns_gain", "jitter_reduction", "ix_rtt_ms", "ix_jitter_ms", "ix_loss_pct", "route_a", "route_b",
      "rtt_a_ms", "rtt_b_ms", "baseline_history", "optimized_history", "detection_enabled",
      "nameshield_active", "tunnel_up"};
  std::set<std::string> got;
  for (const auto& [k, v] : status.items()) got.insert(k);
  EXPECT_EQ(got, members);
  EXPECT_EQ(status["tunnel_up"], false);
  EXPECT_EQ(status["nameshield_active"], false);
  EXPECT_EQ(status["connected"], true);
  // With no daemon, the route names come from the profile's relay names.
  EXPECT_EQ(status["route_a"], std::string(base::profile::kRelayAName));
  EXPECT_EQ(status["route_b"], std::string(base::profile::kRelayBName));
  EXPECT_EQ(status["local_gw_ip"], nullptr);
}

TEST_F(HttpApi, StatusCarriesTheTunnelFigures) {
  add_game_process(4242, "cs2");
  // With a baseline of 80 and a relay of 40, the relay is half the baseline. Both lag_reduction
  // and dns_gain are expected at 50.
  context_.shared.metrics->baseline = 80;
  context_.shared.metrics->relay = 40;
  ScriptedDaemon daemon(socket_path_, [](const std::string&) -> std::optional<std::string> {
    return R"({"status":"ok","is_root":true,"dns_active":true,"optimization_active":true,)"
           R"("multipath_stats":{"route_a":"Rota A","route_b":"Rota B","rtt_a_ms":0,"rtt_b_ms":31.26,)"
           R"("rx_count_a":0,"rx_count_b":9,"jitter_a_ms":1.5,"jitter_b_ms":2.25,"loss_a_pct":0.0,)"
           R"("loss_b_pct":3.0,"down_a":true,"down_b":false,"egress":"B","direct_rtt_ms":null,)"
           R"("primary":"B","duplicating":false,"fec":true}})";
  });
  const auto status = json_body(get("/api/status"));
  EXPECT_EQ(status["tunnel_up"], true);
  EXPECT_EQ(status["nameshield_active"], true);
  EXPECT_EQ(status["active_games"], 1);
  EXPECT_EQ(status["lag_reduction"], 50);
  EXPECT_EQ(status["dns_gain"], 50);
  EXPECT_EQ(status["route_a"], "Rota A");
  // Route B's 31.26 comes back rounded to one decimal, 31.3.
  EXPECT_EQ(status["rtt_b_ms"], 31.3);
  EXPECT_EQ(status["ix_rtt_ms"], 31.3);
  EXPECT_EQ(status["ix_jitter_ms"], 1.5);
  EXPECT_EQ(status["ix_loss_pct"], 0.0);
  EXPECT_EQ(status["egress"], "B");
  EXPECT_EQ(status["direct_rtt_ms"], nullptr);
  EXPECT_EQ(status["fec"], true);
  // The receive counters in multipath_stats are not copied into the status.
  EXPECT_FALSE(status.contains("rx_count_b"));
  // The better route's RTT became a tunnel latency sample.
  EXPECT_NE(context_.shared.metrics->relay.load(), 40u);
}

}  // namespace
}  // namespace kestrune::desktop
