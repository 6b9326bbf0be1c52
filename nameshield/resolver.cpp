/*
 * Resolves forwarded DNS queries. A fresh cache entry answers at once, a stale one is returned
 * while one background refresh runs, and a miss is sent to every upstream at once; the first
 * answer that parses and passes the private-address check wins. Concurrent queries for one name,
 * type and class share one flight under flights_mutex_: the first query leads it and later ones
 * wait on a channel for its result, while a cap on flights turns extra misses into SERVFAIL. Each
 * race and each probe set runs on its own strand. Upstreams are resolv.conf nameservers, minus
 * local ones, followed by a fixed public list.
 */
#include "nameshield/resolver.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/asio_address.h"
#include "base/bytes.h"
#include "base/cloexec.h"
#include "base/log.h"
#include "base/task_errors.h"

namespace kestrune::nameshield {

using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

std::string to_string(const ResolverError& e) {
  switch (e.kind) {
    case ResolverError::Kind::Io:
      return fmt::format("I/O error during DNS resolution: {}", e.io_message);
    case ResolverError::Kind::Protocol:
      return fmt::format("DNS protocol error: {}", to_string(e.dns));
    case ResolverError::Kind::AllUpstreamsFailed:
      return "All upstream resolvers failed or timed out";
  }
  return "DNS resolution error";
}

namespace {

// Completions return their error codes in a tuple instead of throwing, so timeouts and refused
// connects are plain values.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxDatagram = 1500;
constexpr auto kRefusalReportInterval = std::chrono::seconds(10);

// Wakes one query waiting for a resolution in flight; woken from whichever thread ends it.
using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_nameshield::resolver");
  return l;
}

const auto log_escaped = base::log_escaped_exception(log(), "Background DNS refresh failed");

bool is_local_address(const SocketAddress& a) {
  if (a.is_v4()) return a.addr[0] == 127 || a.v4_host_order() == 0;
  const std::array<std::uint8_t, 16> zero{};
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  return a.addr == zero || a.addr == loopback;
}

void append_unique(std::vector<SocketAddress>& list, const SocketAddress& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_private_v4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
         (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Takes the smallest TTL over all records, clamped to [kMinTtl, kMaxTtl]; an empty answer section
// uses kNoAnswerTtl. Example: TTLs 300 and 60 give 60 before clamping.
std::chrono::seconds answer_ttl(std::span<const DnsRecord> records) {
  if (records.empty()) return kNoAnswerTtl;
  std::uint32_t ttl = records.front().ttl;
  for (const auto& r : records) ttl = std::min(ttl, r.ttl);
  return std::clamp(std::chrono::seconds(ttl), std::chrono::seconds(kMinTtl), std::chrono::seconds(kMaxTtl));
}

std::vector<std::array<std::uint8_t, 4>> a_addresses(std::span<const DnsRecord> records) {
  std::vector<std::array<std::uint8_t, 4>> out;
  for (const auto& r : records) {
    if (const auto* a = std::get_if<RecordA>(&r.data)) out.push_back(a->address);
  }
  return out;
}

// True when `response` asks the question of `key`: an answer for another name, type or class,
// even with the right id, must not be returned or cached under this key.
bool answers_question(std::span<const std::uint8_t> response, const CacheKey& key) {
  const auto question = parse_query(response);
  return question && question->qtype == key.qtype && question->qclass == key.qclass && question->name == key.name;
}

// What every exchange of one race sends and expects back.
struct RaceQuery {
  std::vector<std::uint8_t> bytes;
  CacheKey key;
};

// One query to one upstream over a connected socket, so only that upstream's datagrams count.
asio::awaitable<ResolveResult> exchange(SocketAddress upstream, const RaceQuery& query, std::chrono::nanoseconds timeout) {
  // Each exchange opens its own socket on an ephemeral port; a setup error returns Io before
  // anything is sent.
  const auto ex = co_await asio::this_coro::executor;
  const auto target = base::to_endpoint(upstream);
  asio::ip::udp::socket sock(ex);
  asio::error_code ec;
  ec = base::open_cloexec(sock, target.protocol());
  if (!ec) sock.bind(asio::ip::udp::endpoint(target.protocol(), 0), ec);
  if (!ec) sock.connect(target, ec);
  if (ec) co_return tl::unexpected(ResolverError::io(ec.message()));
  auto [send_ec, sent] = co_await sock.async_send(asio::buffer(query.bytes), kUseTuple);
  if (send_ec) co_return tl::unexpected(ResolverError::io(send_ec.message()));

  // The answer must carry the query's transaction id and question. The connected socket only
  // admits the upstream's address and port, but a forger who guesses the port could otherwise
  // slip an answer in (and into the cache); other datagrams are dropped and the wait goes on.
  const std::uint16_t id = query.bytes.size() >= 2 ? base::load_be16(query.bytes.data()) : 0;
  std::vector<std::uint8_t> buf(kMaxDatagram);
  asio::steady_timer timer(ex, timeout);
  for (;;) {
    // Whichever wait completes first cancels the other. The timer is armed once, before the loop,
    // so the timeout bounds the whole exchange, including time spent on dropped datagrams, not
    // each receive.
    auto done = co_await (sock.async_receive(asio::buffer(buf), kUseTuple) || timer.async_wait(kUseTuple));
    // A timeout is reported as AllUpstreamsFailed, the same error as a race with no winner.
    if (done.index() == 1) co_return tl::unexpected(ResolverError::all_upstreams_failed());
    auto [recv_ec, n] = std::get<0>(done);
    if (recv_ec) co_return tl::unexpected(ResolverError::io(recv_ec.message()));
    const std::span<const std::uint8_t> received(buf.data(), n);
    if (n >= 2 && base::load_be16(buf.data()) == id && answers_question(received, query.key)) {
      // The buffer is trimmed to the datagram and becomes the result.
      buf.resize(n);
      co_return buf;
    }
  }
}

struct RaceWin {
  std::vector<std::uint8_t> response;
  std::vector<DnsRecord> records;
};

// Everything of one race runs on one strand: the exchanges, the collection of their results and
// the cancellation of the losers, which must be signalled where their operations run.
struct RaceState {
  using Channel = asio::experimental::channel<void(asio::error_code, std::size_t, ResolveResult)>;
  // With channel capacity n, each of the n exchanges can try_send its one result without a
  // receiver waiting, so none is lost.
  RaceState(const asio::any_io_executor& ex, std::size_t n) : results(ex, n), cancels(n), finished(n, false) {}

  Channel results;
  std::vector<asio::cancellation_signal> cancels;
  std::vector<bool> finished;
};

asio::awaitable<void> exchange_task(std::shared_ptr<RaceState> state, std::size_t index, SocketAddress upstream,
                                    std::shared_ptr<const RaceQuery> query, std::chrono::nanoseconds timeout) {
  // A cancelled loser just ends; its result is no longer awaited.
  co_await asio::this_coro::throw_if_cancelled(false);
  // state and query are shared pointers, so they stay alive for losers that finish after
  // race_on_strand has returned.
  auto result = co_await exchange(upstream, *query, timeout);
  // finished is read and written only on the race's strand, so it needs no lock; it keeps the
  // winner from signalling exchanges that already ended.
  state->finished[index] = true;
  state->results.try_send(asio::error_code{}, index, std::move(result));
}

asio::awaitable<tl::expected<RaceWin, ResolverError>> race_on_strand(std::vector<SocketAddress> upstreams,
                                                                     std::chrono::nanoseconds timeout,
                                                                     std::vector<std::uint8_t> query, CacheKey key) {
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t n = upstreams.size();
  auto state = std::make_shared<RaceState>(ex, n);
  auto shared_query = std::make_shared<const RaceQuery>(RaceQuery{std::move(query), std::move(key)});
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(ex, exchange_task(state, i, upstreams[i], shared_query, timeout),
                   asio::bind_cancellation_slot(state->cancels[i].slot(), asio::detached));
  }
  for (std::size_t received = 0; received < n; ++received) {
    // A receive error stops the race, which then reports that all upstreams failed.
    auto [ec, index, result] = co_await state->results.async_receive(kUseTuple);
    if (ec) break;
    // Failed exchanges are skipped, and so are answers that do not parse or that give a public
    // name a private address; the race waits for the next result.
    if (!result) continue;
    auto records = parse_answers(*result);
    if (!records || is_rebinding_answer(shared_query->key.name, *records)) continue;
    for (std::size_t i = 0; i < n; ++i) {
      // Terminal cancellation aborts a loser's pending receive and timer; its result is still sent
      // to the channel but never read.
      if (!state->finished[i]) state->cancels[i].emit(asio::cancellation_type::terminal);
    }
    co_return RaceWin{std::move(*result), std::move(*records)};
  }
  // Reached when every exchange failed or was rejected, or the channel reported an error; with no
  // upstreams n is zero and this returns at once.
  co_return tl::unexpected(ResolverError::all_upstreams_failed());
}

asio::awaitable<tl::expected<RaceWin, ResolverError>> race(const std::vector<SocketAddress>& upstreams,
                                                           std::chrono::nanoseconds timeout,
                                                           std::vector<std::uint8_t> query, CacheKey key) {
  // A fresh strand per race serialises its exchanges, the result loop and the cancellations,
  // however many threads run the io_context.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_on_strand(upstreams, timeout, std::move(query), std::move(key)),
                                    asio::use_awaitable);
}

using ProbeChannel = asio::experimental::channel<void(asio::error_code, std::size_t, std::uint32_t)>;

asio::awaitable<void> probe_task(std::shared_ptr<ProbeChannel> results, std::size_t index,
                                 std::array<std::uint8_t, 4> address, ProbeSettings settings) {
  const auto ms = co_await Resolver::probe_address(address, settings);
  results->try_send(asio::error_code{}, index, ms);
}

asio::awaitable<std::array<std::uint8_t, 4>> fastest_on_strand(std::vector<std::array<std::uint8_t, 4>> candidates,
                                                               ProbeSettings settings) {
  const auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<ProbeChannel>(ex, candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    asio::co_spawn(ex, probe_task(results, i, candidates[i], settings), asio::detached);
  }
  // The first candidate is kept when every probe fails. Only a time strictly below the best
  // replaces it, so a tie keeps the result that arrived first.
  std::array<std::uint8_t, 4> best = candidates.front();
  std::uint32_t best_ms = kProbeFailedMs;
  for (std::size_t received = 0; received < candidates.size(); ++received) {
    auto [ec, index, ms] = co_await results->async_receive(kUseTuple);
    if (ec) break;
    if (ms < best_ms) {
      best = candidates[index];
      best_ms = ms;
    }
  }
  co_return best;
}

}  // namespace

std::vector<SocketAddress> public_upstreams() {
  std::vector<SocketAddress> out;
  // Fixed order; create() appends these after the system nameservers, skipping duplicates.
  for (const char* text : {"1.1.1.1:53", "1.0.0.1:53", "8.8.8.8:53", "8.8.4.4:53", "9.9.9.9:53", "149.112.112.112:53"}) {
    out.push_back(*base::parse_socket_address(text));
  }
  return out;
}

std::vector<SocketAddress> system_upstreams(std::span<const std::string> files) {
  std::vector<SocketAddress> out;
  for (const auto& path : files) {
    std::ifstream in(path);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      std::istringstream tokens(line);
      std::string keyword;
      std::string value;
      // Only lines whose first two tokens are "nameserver" and an address count; options, search
      // and comment lines are skipped.
      if (!(tokens >> keyword >> value) || keyword != "nameserver") continue;
      auto ip = base::parse_ip(value);
      if (!ip || is_local_address(*ip)) continue;
      // Whatever the parse produced, the port is set to 53.
      ip->port = 53;
      append_unique(out, *ip);
    }
  }
  return out;
}

std::vector<SocketAddress> system_upstreams() {
  // The systemd-resolved file is read first, so its servers lead the list; duplicates from the
  // second file are dropped.
  const std::array<std::string, 2> files = {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"};
  return system_upstreams(files);
}

bool is_rebinding_answer(std::string_view name, std::span<const DnsRecord> records) {
  if (ends_with(name, ".local") || ends_with(name, ".lan") || ends_with(name, ".home") || name == "localhost") {
    return false;
  }
  return std::any_of(records.begin(), records.end(), [](const DnsRecord& r) {
    const auto* a = std::get_if<RecordA>(&r.data);
    return a != nullptr && is_private_v4(a->address);
  });
}

// One resolution in progress. Guarded by the resolver's flights_mutex_.
struct Resolver::Flight {
  // Set once by FlightLead::finish; waiters read it only after being woken.
  std::optional<ResolveResult> result;
  // One channel per joined query; finish swaps the list out and wakes each waiter outside the
  // lock.
  std::vector<std::shared_ptr<Wakeup>> waiters;
};

// Owns a resolution slot and the flight of its key: whoever holds it must end the flight, and
// dropping it unfinished (failure, cancellation, teardown) ends it as failed, so the key never
// stays blocked and the slot is always returned.
class Resolver::FlightLead {
 public:
  FlightLead(std::shared_ptr<Resolver> resolver, CacheKey key, std::shared_ptr<Flight> flight)
      : resolver_(std::move(resolver)), key_(std::move(key)), flight_(std::move(flight)) {}
  // Moving empties other.resolver_, so only the moved-to lead ends the flight.
  FlightLead(FlightLead&& other) noexcept
      : resolver_(std::move(other.resolver_)), key_(std::move(other.key_)), flight_(std::move(other.flight_)) {}
  FlightLead& operator=(FlightLead&&) = delete;
  ~FlightLead() {
    // A lead dropped unfinished reports failure to its waiters; examples are an early return, a
    // destroyed coroutine frame or an exception.
    if (resolver_) finish(tl::unexpected(ResolverError::all_upstreams_failed()));
  }

  // Hands `result` to the queries waiting for it and frees the slot.
  void finish(ResolveResult result) {
    std::vector<std::shared_ptr<Wakeup>> waiters;
    {
      std::lock_guard lock(resolver_->flights_mutex_);
      const auto it = resolver_->flights_.find(key_);
      // The map entry is erased only if it still holds this flight, so another flight for the same
      // key is left in place.
      if (it != resolver_->flights_.end() && it->second == flight_) resolver_->flights_.erase(it);
      // The result is stored under the same mutex the waiters read it with, and before they are
      // woken, so a woken waiter always finds it set.
      flight_->result = std::move(result);
      waiters.swap(flight_->waiters);
    }
    // Each Wakeup was created with capacity 1 and is sent to exactly once.
    for (const auto& w : waiters) w->try_send(asio::error_code{}, true);
    // An empty resolver_ marks the lead finished, so the destructor does nothing more.
    resolver_.reset();
  }

 private:
  std::shared_ptr<Resolver> resolver_;  // empty once finished
  CacheKey key_;
  std::shared_ptr<Flight> flight_;
};

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)), cache_(options_.cache_capacity) {}

std::shared_ptr<Resolver> Resolver::create(ResolverOptions options) {
  // Resolvers must be owned by a shared_ptr: resolve and try_lead call shared_from_this, and leads
  // and refreshes keep the resolver alive.
  return std::shared_ptr<Resolver>(new Resolver(std::move(options)));
}

std::shared_ptr<Resolver> Resolver::create() {
  ResolverOptions options;
  options.upstreams = system_upstreams();
  for (const auto& a : public_upstreams()) append_unique(options.upstreams, a);
  return create(std::move(options));
}

// When options_.now is set it supplies the cache's store times and staleness checks; refusal
// reports always use steady_clock.
steady_clock::time_point Resolver::now() const { return options_.now ? options_.now() : steady_clock::now(); }

// Times a TCP connect to `address`, first on first_port, then on second_port, each with its own
// timeout. The time is counted from the start of the first attempt and capped at kProbeFailedMs -
// 1, so a success never equals the failure value. Example: the first port times out after 200 ms
// and the second connects 30 ms later, giving about 230.
asio::awaitable<std::uint32_t> Resolver::probe_address(std::array<std::uint8_t, 4> address, ProbeSettings settings) {
  const auto ex = co_await asio::this_coro::executor;
  const auto start = steady_clock::now();
  const std::array<std::pair<std::uint16_t, std::chrono::milliseconds>, 2> attempts = {
      {{settings.first_port, settings.first_timeout}, {settings.second_port, settings.second_timeout}}};
  for (const auto& [port, limit] : attempts) {
    asio::ip::tcp::socket sock(ex);
    // Opened here, close-on-exec: the connect would open it without.
    if (base::open_cloexec(sock, asio::ip::tcp::v4())) continue;
    asio::steady_timer timer(ex, limit);
    auto done = co_await (sock.async_connect({asio::ip::address_v4(address), port}, kUseTuple) ||
                          timer.async_wait(kUseTuple));
    // Success needs the connect to win the race and to carry no error; a refused connect moves on
    // to the next attempt.
    if (done.index() == 0 && !std::get<0>(std::get<0>(done))) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
      asio::error_code ignored;
      sock.close(ignored);
      co_return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, kProbeFailedMs - 1));
    }
  }
  co_return kProbeFailedMs;
}

// Answers only what needs no network. A blocked AAAA query gets NODATA, and a fresh cache hit is
// copied with this query's id. Unparsable queries, misses and stale entries return false and leave
// `out` unchanged.
bool Resolver::answer_at_once(std::span<const std::uint8_t> query, std::vector<std::uint8_t>& out) const {
  auto info = parse_query(query);
  if (!info) return false;
  if (info->qtype == kTypeAaaa && options_.block_aaaa) {
    out = nodata_reply(query, *info);
    return true;
  }
  const auto entry = cache_.find(CacheKey{std::move(info->name), info->qtype, info->qclass});
  // An entry exactly ttl old is still fresh; only a strictly greater age is stale.
  if (!entry || now() - entry->stored_at > entry->ttl) return false;
  out.assign(entry->response.begin(), entry->response.end());
  set_id(out, info->id);
  return true;
}

asio::awaitable<ResolveResult> Resolver::resolve(std::vector<std::uint8_t> query) {
  auto info = parse_query(query);
  if (!info) co_return tl::unexpected(ResolverError::protocol(info.error()));
  if (info->qtype == kTypeAaaa && options_.block_aaaa) co_return nodata_reply(query, *info);

  const auto ex = co_await asio::this_coro::executor;
  CacheKey key{std::move(info->name), info->qtype, info->qclass};
  // A stale hit is still answered at once; only its refresh runs in the background.
  if (auto entry = cache_.find(key)) {
    std::vector<std::uint8_t> copy = entry->response;
    set_id(copy, info->id);
    // A refresh already running for the key serves this stale hit too; at the limit the stale
    // answer stays until a later hit finds room.
    if (now() - entry->stored_at > entry->ttl) {
      if (auto lead = try_lead(key)) {
        // The lead is moved into the refresh coroutine. If that coroutine throws, the lead's
        // destructor still ends the flight, and log_escaped records the exception.
        asio::co_spawn(ex, refresh(shared_from_this(), std::move(*lead), std::move(key), std::move(query)), log_escaped);
      }
    }
    co_return copy;
  }

  std::optional<FlightLead> lead;
  std::shared_ptr<Flight> joined;
  std::shared_ptr<Wakeup> wake;
  std::size_t refusals_to_report = 0;
  {
    std::lock_guard lock(flights_mutex_);
    // A key already in flight is joined; otherwise the query leads a new flight while fewer than
    // max_resolutions are running, and is refused beyond that.
    if (const auto it = flights_.find(key); it != flights_.end()) {
      joined = it->second;
      // The waiter is registered under the lock finish takes, so the result cannot be published
      // between the lookup and the registration.
      wake = std::make_shared<Wakeup>(ex, 1);
      joined->waiters.push_back(wake);
    } else if (flights_.size() < options_.max_resolutions) {
      auto flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      lead.emplace(shared_from_this(), key, std::move(flight));
    } else {
      ++refused_unreported_;
      const auto t = steady_clock::now();
      // Every refusal is counted, but a report is made at most once per kRefusalReportInterval,
      // carrying the count since the last one. A default time_point means nothing has been
      // reported yet.
      if (last_refusal_report_ == steady_clock::time_point{} || t - last_refusal_report_ >= kRefusalReportInterval) {
        last_refusal_report_ = t;
        refusals_to_report = std::exchange(refused_unreported_, 0);
      }
    }
  }

  if (joined) {
    // Same name, type and class as a resolution in flight: its answer, with this query's id.
    auto [ec, woken] = co_await wake->async_receive(kUseTuple);
    // A receive error, such as cancellation of this coroutine, is reported as AllUpstreamsFailed.
    if (ec || !woken) co_return tl::unexpected(ResolverError::all_upstreams_failed());
    ResolveResult result = [&] {
      std::lock_guard lock(flights_mutex_);
      // Copied under the lock, so each waiter rewrites the id in its own vector.
      return *joined->result;
    }();
    if (result) set_id(*result, info->id);
    co_return result;
  }

  if (!lead) {
    if (refusals_to_report > 0) {
      log()->warn("DNS resolutions at their limit of {}; queries answered with SERVFAIL since the last report: {}",
                  options_.max_resolutions, refusals_to_report);
    }
    // Over the cap the query gets an immediate SERVFAIL, which is never cached.
    co_return servfail_reply(query, *info);
  }

  // key is copied into the race because the cache store below still needs it.
  auto win = co_await race(options_.upstreams, options_.timeout, std::move(query), key);
  if (!win) {
    lead->finish(tl::unexpected(win.error()));
    co_return tl::unexpected(win.error());
  }
  const auto ttl = answer_ttl(win->records);
  if (options_.probe) {
    auto candidates = a_addresses(win->records);
    // At most kMaxProbedAddresses addresses, in answer order, are probed; fewer than two leave
    // nothing to choose.
    if (candidates.size() > kMaxProbedAddresses) candidates.resize(kMaxProbedAddresses);
    if (candidates.size() >= 2) {
      const auto strand = asio::make_strand(ex);
      const auto best = co_await asio::co_spawn(strand, fastest_on_strand(std::move(candidates), *options_.probe),
                                                asio::use_awaitable);
      // The reordered response is what gets cached, returned and handed to the waiters.
      promote_address(win->response, best);
    }
  }
  // Stored before finish erases the flight, so a query arriving after that finds the cache entry
  // instead of starting a new flight.
  cache_.store(key, win->response, now(), ttl);
  lead->finish(win->response);
  co_return std::move(win->response);
}

std::optional<Resolver::FlightLead> Resolver::try_lead(const CacheKey& key) {
  std::lock_guard lock(flights_mutex_);
  // Unlike resolve, nothing is counted as refused here: a full table, or a key already in flight,
  // just means no refresh.
  if (flights_.size() >= options_.max_resolutions || flights_.contains(key)) return std::nullopt;
  auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  return std::optional<FlightLead>(std::in_place, shared_from_this(), key, std::move(flight));
}

asio::awaitable<void> Resolver::refresh(std::shared_ptr<Resolver> self, FlightLead lead, CacheKey key,
                                        std::vector<std::uint8_t> query) {
  // self keeps the resolver alive for the whole refresh, apart from the query that started it.
  auto win = co_await race(self->options_.upstreams, self->options_.timeout, std::move(query), key);
  if (!win) {
    lead.finish(tl::unexpected(win.error()));
    co_return;
  }
  // The refreshed answer is cached as the upstream sent it, without the address probing that
  // resolve does.
  self->cache_.store(key, win->response, self->now(), answer_ttl(win->records));
  lead.finish(std::move(win->response));
}

}  // namespace kestrune::nameshield
